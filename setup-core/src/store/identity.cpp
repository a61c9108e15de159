#include "setup_core/store/identity.hpp"

#include "setup_core/os/files.hpp"

namespace vss::store {

os::OsResult<Identity> read_fd_identity(int fd) {
  auto st = os::stat_fd(fd);
  if (!st) return os::os_failure(st.error());
  return Identity{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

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

}  // namespace vss::store
