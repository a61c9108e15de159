// A readable handle on a directory tree the test laid out, to walk or
// digest it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "setup_core/os/unique_fd.hpp"

namespace vss::testing {

// Fails the test (and returns an empty handle) when `path` cannot be opened.
[[nodiscard]] inline os::UniqueFd open_tree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  return os::UniqueFd(fd);
}

}  // namespace vss::testing
