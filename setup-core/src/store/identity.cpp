/*
 * Reads the device and inode identity of an open handle and writes or reads it as the JSON object
 * {"device":N,"inode":N}.
 */
#include "setup_core/store/identity.hpp"

#include "setup_core/os/files.hpp"
#include "store/held_file.hpp"

namespace vss::store {

os::OsResult<Identity> read_fd_identity(int fd) {
  auto st = os::stat_fd(fd);
  if (!st) return os::os_failure(st.error());
  return identity_of(*st);
}

// Appends without clearing out; device 2049 and inode 12 give {"device":2049,"inode":12}.
void write_identity_json(const Identity& identity, std::string& out) {
  out += "{\"device\":";
  out += std::to_string(identity.device);
  out += ",\"inode\":";
  out += std::to_string(identity.inode);
  out += '}';
}

std::string write_identity_json(const Identity& identity) {
  std::string out;
  write_identity_json(identity, out);
  return out;
}

json::ReadResult<Identity> read_identity_json(json::Cursor& cursor) {
  // Both fields are required; the callback gets index 0 for device and 1 for inode, and any
  // read_u64 failure ends the record.
  static constexpr json::Field kFields[] = {{"device", true}, {"inode", true}};
  Identity identity;
  auto read = json::read_record(cursor, {"struct Identity", kFields}, [&](std::size_t field) -> json::ReadStatus {
    auto number = cursor.read_u64();
    if (!number) return std::unexpected(number.error());
    (field == 0 ? identity.device : identity.inode) = *number;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return identity;
}

}  // namespace vss::store
