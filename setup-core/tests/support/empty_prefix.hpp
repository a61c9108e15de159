// An empty prefix in a fresh scratch directory, held open by a path-only
// handle, with the path its records database takes once a software store is
// opened in it.
#pragma once

#include <string>

#include "setup_core/os/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

struct EmptyPrefix {
  TempDir dir;
  std::string path = dir / "prefix";
  std::string db = dir / "prefix/.kelvo-software/records.sqlite3";
  os::UniqueFd handle;

  // Fails the test when the prefix cannot be made or opened.
  EmptyPrefix();
  [[nodiscard]] int fd() const { return handle.get(); }
};

}  // namespace vss::testing
