// Whole-file reads of the records and members kept in a target's state
// directory and backup pool, whose formats set no size limit of their own.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "setup_core/os/files.hpp"

namespace vss {

// Reads path (absolute, or relative to the working directory) whole. The
// bound only keeps the reader's arithmetic away from the top of size_t.
[[nodiscard]] inline os::OsResult<std::string> read_whole_file(const std::string& path, os::Follow follow) {
  return os::read_file_bounded(os::kWorkingDirectory, path, std::numeric_limits<std::size_t>::max() / 2, follow);
}

}  // namespace vss
