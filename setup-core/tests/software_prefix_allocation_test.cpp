/*
 * Checks the three steps of publishing a prefix from a stage: check_allocation_pending,
 * open_allocated_stage and rename_no_replace. Each case takes a fresh allocation from
 * testing::allocate_prefix in its own temporary directory. An allocation counts as pending only
 * while nothing exists at the prefix name and its leaf, stage marker, path and parent identity all
 * agree. A stage opens only when it has mode 0700 and holds just the metadata directory. The
 * rename never overwrites an existing entry, and a forked child ended at that rename shows that no
 * half prefix is left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/prefix_allocation.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/prefix_allocation_fixture.hpp"
#include "support/software_store_error.hpp"
#include "support/status_text.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::TempDir;

using testing::kStoreError;

using testing::text;
// Gives the OS error number behind a failed status, and 0 for success or for an error without a
// source, so that cases compare directly with errno values.
int cause_of(const Status& status) { return !status && status.error().source ? status.error().source->os_error : 0; }

// A stage as the run makes it: mode 0700, holding only `.kelvo-software`.
void make_stage(const PrefixAllocation& a) {
  testing::make_dir(a.stage_path, 0700);
  ::chmod(a.stage_path.c_str(), 0700);
  // Only the metadata directory with its target.lock is made, which is the one layout that
  // open_allocated_stage accepts.
  testing::make_dir(a.stage_path + "/.kelvo-software", 0755);
  testing::write_file(a.stage_path + "/.kelvo-software/target.lock", "", 0600);
}

TEST(PrefixAllocation, PendingOnlyWhileTheNameIsFreeAndTheParentHeld) {
  struct Case {
    std::string label;
    std::function<void(const TempDir&, PrefixAllocation&)> change;
    std::string result;
  };
  // Pointing the prefix at the stage path is still pending, but anything at the prefix name, even
  // a dangling link, or any disagreement in the allocation's fields, gives a store error.
  const std::vector<Case> cases = {
      {"untouched", [](const TempDir&, PrefixAllocation&) {}, "ok"},
      {"bound under the stage name", [](const TempDir&, PrefixAllocation& a) { a.prefix = a.stage_path; }, "ok"},
      {"prefix created meanwhile", [](const TempDir& t, PrefixAllocation&) { testing::make_dir(t / "prefix"); },
       kStoreError},
      {"dangling link at the name",
       [](const TempDir& t, PrefixAllocation&) { testing::make_link(t / "nowhere", t / "prefix"); }, kStoreError},
      {"another leaf", [](const TempDir&, PrefixAllocation& a) { a.allocation.leaf = "other"; }, kStoreError},
      {"stage not the leaf's marker",
       [](const TempDir&, PrefixAllocation& a) { a.allocation.stage = prefix_marker_name("other"); }, kStoreError},
      {"path names another leaf", [](const TempDir& t, PrefixAllocation& a) { a.prefix = t / "other"; }, kStoreError},
      {"parent identity differs",
       [](const TempDir&, PrefixAllocation& a) { a.allocation.parent.inode += 1; }, kStoreError},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    PrefixAllocation a = testing::allocate_prefix(tmp);
    c.change(tmp, a);
    EXPECT_EQ(text(check_allocation_pending(a)), c.result) << c.label;
  }
}

TEST(PrefixAllocation, OpensOnlyAPrivateStageOfItsOwn) {
  struct Case {
    std::string label;
    std::function<void(const PrefixAllocation&)> layout;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"private stage", make_stage, "ok"},
      {"stage of mode 0755",
       [](const PrefixAllocation& a) {
         make_stage(a);
         ::chmod(a.stage_path.c_str(), 0755);
       },
       kStoreError},
      {"stage holding another entry",
       [](const PrefixAllocation& a) {
         make_stage(a);
         testing::write_file(a.stage_path + "/bin", "x");
       },
       kStoreError},
      {"metadata holding a foreign file",
       [](const PrefixAllocation& a) {
         make_stage(a);
         testing::write_file(a.stage_path + "/.kelvo-software/records.sqlite3-wal", "x");
       },
       kStoreError},
      {"stage is a file", [](const PrefixAllocation& a) { testing::write_file(a.stage_path, "x"); },
       "a system call on the software prefix failed at <stage>: Not a directory (os error 20); recorded objects "
       "were preserved"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    PrefixAllocation a = testing::allocate_prefix(tmp);
    c.layout(a);
    auto stage = open_allocated_stage(a);
    // The stage name appears in the system error message and is replaced by "<stage>", so the
    // expectation does not depend on the name that allocate_prefix chose.
    std::string result = stage ? std::string("ok") : stage.error().message;
    if (const auto at = result.find(a.allocation.stage); at != std::string::npos) {
      result.replace(at, a.allocation.stage.size(), "<stage>");
    }
    EXPECT_EQ(result, c.result) << c.label;
    // A successful open must also yield a stage, not an empty result.
    if (stage) {
      EXPECT_TRUE(*stage) << c.label;
    }
  }
  TempDir tmp;
  // With no stage on disk, the open succeeds but yields nothing.
  auto absent = open_allocated_stage(testing::allocate_prefix(tmp));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// The stage is published under the prefix's name by a rename that never
// replaces what someone else created there meanwhile; a refusal of the
// system names the entry it was moving.
TEST(PrefixAllocation, RenameNeverReplaces) {
  struct Case {
    std::string label;
    std::function<void(const TempDir&)> layout;
    std::string to;
    int cause;
  };
  // A 255-byte target is accepted while 256 bytes gives ENAMETOOLONG, and an embedded zero byte
  // gives EINVAL; an existing directory or file at the name gives EEXIST.
  const std::vector<Case> cases = {
      {"free name", [](const TempDir&) {}, "prefix", 0},
      {"long free name", [](const TempDir&) {}, std::string(255, 'p'), 0},
      {"name too long", [](const TempDir&) {}, std::string(256, 'p'), ENAMETOOLONG},
      {"directory there", [](const TempDir& t) { testing::write_file(t / "prefix/mine", "m"); }, "prefix", EEXIST},
      {"file there", [](const TempDir& t) { testing::write_file(t / "prefix", "m"); }, "prefix", EEXIST},
      {"zero byte in the name", [](const TempDir&) {}, std::string("pre\0fix", 7), EINVAL},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    // The stage is made at 0700 so that a successful rename can be checked for keeping that mode.
    testing::make_dir(tmp / "stage", 0700);
    testing::write_file(tmp / "stage/.kelvo-software/records.lock", "");
    c.layout(tmp);
    auto parent = os::open_directory(os::kWorkingDirectory, tmp.path(), os::DirectoryHandle::path_only);
    ASSERT_TRUE(parent);
    const Status renamed = rename_no_replace(parent->get(), "stage", c.to);
    EXPECT_EQ(cause_of(renamed), c.cause) << c.label;
    // The stage stays behind exactly when the rename failed.
    EXPECT_EQ(testing::exists(tmp / "stage"), c.cause != 0) << c.label;
    if (c.cause == EEXIST) {
      EXPECT_EQ(text(renamed), kStoreError) << c.label;
      // An existing prefix directory must be neither replaced nor merged with the stage: no
      // metadata appears inside it.
      EXPECT_FALSE(testing::exists(tmp / "prefix/.kelvo-software")) << c.label;
    }
    if (c.cause == 0) {
      EXPECT_EQ(testing::mode_of(tmp / c.to), 0700) << c.label;
      EXPECT_TRUE(testing::exists(tmp / (c.to + "/.kelvo-software/records.lock"))) << c.label;
    }
  }
  TempDir tmp;
  testing::make_dir(tmp / "stage", 0700);
  auto parent = os::open_directory(os::kWorkingDirectory, tmp.path(), os::DirectoryHandle::path_only);
  ASSERT_TRUE(parent);
  // ENOSPC is injected into the first rename, and the message must name the source entry "stage".
  os::ScopedFault fault({.call = os::Call::rename, .nth = 1, .error = ENOSPC});
  EXPECT_EQ(text(rename_no_replace(parent->get(), "stage", "prefix")),
            "a system call on the software prefix failed at stage: No space left on device (os error 28); recorded "
            "objects were preserved");
  EXPECT_TRUE(testing::exists(tmp / "stage"));
}

// Ended at its one call, the rename leaves either the whole stage or the
// whole prefix, never a part of one at the name.
TEST(PrefixAllocation, CrashAtTheRenameLeavesNoHalfPrefix) {
  TempDir tmp;
  PrefixAllocation a = testing::allocate_prefix(tmp);
  make_stage(a);
  // Stdio buffers are flushed before fork so that pending output is not written twice by parent
  // and child.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child arms the fault so that the process ends at its first rename call.
    os::arm_fault(os::FaultPlan{.call = os::Call::rename, .nth = 1, .action = os::FaultAction::exit_process});
    _exit(rename_no_replace(a.parent.get(), a.allocation.stage, a.allocation.leaf) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 86 is neither of the 0 or 1 the child's own _exit would give, so the process ended at the
  // rename and not after it.
  ASSERT_EQ(WEXITSTATUS(status), 86);
  // After the crash the name is still free, the allocation is still pending and the stage still
  // opens, so the same rename can simply be repeated.
  EXPECT_FALSE(testing::exists(a.prefix));
  EXPECT_TRUE(check_allocation_pending(a));
  auto stage = open_allocated_stage(a);
  ASSERT_TRUE(stage && *stage);
  EXPECT_EQ(text(rename_no_replace(a.parent.get(), a.allocation.stage, a.allocation.leaf)), "ok");
  EXPECT_EQ(testing::mode_of(a.prefix), 0700);
  EXPECT_EQ(testing::mode_of(a.prefix + "/.kelvo-software/target.lock"), 0600);
  EXPECT_FALSE(testing::exists(a.stage_path));
  // Once the prefix is published, the name is taken and the allocation is no longer pending.
  EXPECT_EQ(text(check_allocation_pending(a)), kStoreError);
}

}  // namespace
}  // namespace vss::software
