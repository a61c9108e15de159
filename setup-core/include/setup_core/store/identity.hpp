// The device and inode that pin a file or directory to one object of the
// file system, and their compact JSON spelling.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "setup_core/json/cursor.hpp"
#include "setup_core/os/result.hpp"

namespace vss::store {

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
  friend auto operator<=>(const Identity&, const Identity&) = default;
};

// The identity a stat answered.
[[nodiscard]] inline Identity identity_of(const struct stat& st) {
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The identity of whatever the descriptor (O_PATH included) stands for.
[[nodiscard]] os::OsResult<Identity> read_fd_identity(int fd);

// Appends {"device":D,"inode":I}: decimal numbers, no white space. Never fails.
void write_identity_json(const Identity& identity, std::string& out);
[[nodiscard]] std::string write_identity_json(const Identity& identity);

// Reads the object write_identity_json writes: "device" and "inode" once
// each, each a JSON integer within 64 unsigned bits; members with other keys
// are passed over. The cursor stands at the value and ends past it.
[[nodiscard]] json::ReadResult<Identity> read_identity_json(json::Cursor& cursor);

}  // namespace vss::store
