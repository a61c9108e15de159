// The allocation of an absent prefix named "prefix" in a scratch directory,
// for the tests of allocation and of admission into an allocated prefix.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "setup_core/os/directories.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/prefix_allocation.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

// The allocation of <tmp>/prefix, with its parent held.
inline software::PrefixAllocation allocate_prefix(const TempDir& tmp) {
  auto parent = os::open_directory(os::kWorkingDirectory, tmp.path(), os::DirectoryHandle::path_only);
  EXPECT_TRUE(parent);
  auto identity = software::read_handle_identity(parent->get());
  EXPECT_TRUE(identity);
  const std::string stage = software::prefix_marker_name("prefix");
  return software::PrefixAllocation{tmp / "prefix", tmp / stage, software::Allocation{*identity, "prefix", stage},
                                    std::move(*parent)};
}

}  // namespace vss::testing
