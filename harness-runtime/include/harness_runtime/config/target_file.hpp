// Reading a file of a target whole: never through a link, never blocking on
// something that is not a regular file, never past a bound.
#pragma once

#include <cstddef>
#include <string>

#include "setup_core/os/files.hpp"

namespace vss {

// The most a target file that this provider merges into or inspects may hold.
// It is the largest bundle this provider accepts: a file beyond it is none
// that the provider wrote, and reading it whole would only cost memory.
inline constexpr std::size_t kTargetFileByteLimit = std::size_t{64} << 20;

// Reads path (absolute, built on the canonical target) whole, never through
// a link at any component (ELOOP) and never blocking, refusing anything but
// a regular file and a size above kTargetFileByteLimit (EFBIG). The errno is
// the caller's to word; ENOENT means absent.
[[nodiscard]] inline os::OsResult<std::string> read_target_file(const std::string& path) {
  return os::read_file_without_links(path, kTargetFileByteLimit);
}

}  // namespace vss
