#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "support/store_fixture.hpp"
#include "support/switch_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/crash_sample.hpp"

namespace vss::software {
namespace {

using testing::kOtherProgramBytes;
using testing::kOtherVersion;
using testing::kProgramBytes;
using testing::TwoVersionPrefix;

using testing::manifest_for;

// Between attempts each final name holds its old entry or its new one,
// never anything else.
void expect_each_entry_old_or_new(const TwoVersionPrefix& p, const std::string& context) {
  os::UniqueFd bin = testing::open_dir(p.layout().path("bin"));
  auto target = os::read_link_at(bin.get(), "vexlor");
  ASSERT_TRUE(target) << context;
  EXPECT_TRUE(*target == p.executable("2.1.296") || *target == p.executable(kOtherVersion)) << context;
  const std::string version = testing::read_file(p.layout().bin(".vexlor.version"));
  EXPECT_TRUE(version == "2.1.296" || version == kOtherVersion) << context;
  const std::string manifest = testing::read_file(p.layout().bin(".vexlor.manifest.json"));
  EXPECT_TRUE(manifest == manifest_for("2.1.296", kProgramBytes) ||
              manifest == manifest_for(kOtherVersion, kOtherProgramBytes))
      << context;
}

// The groups of calls that change the disk. A crash between two of them
// leaves the same disk as a crash at the second, so ending the switch at
// each of these in turn reaches every state an interruption can leave.
constexpr os::Call kChangingCalls[] = {os::Call::mkdir,   os::Call::write,  os::Call::fsync, os::Call::fchmod,
                                       os::Call::symlink, os::Call::rename, os::Call::unlink, os::Call::ftruncate};

const char* call_name(os::Call call) {
  switch (call) {
    case os::Call::mkdir: return "mkdir";
    case os::Call::write: return "write";
    case os::Call::fsync: return "fsync";
    case os::Call::fchmod: return "fchmod";
    case os::Call::symlink: return "symlink";
    case os::Call::rename: return "rename";
    case os::Call::unlink: return "unlink";
    case os::Call::ftruncate: return "ftruncate";
    default: return "any";
  }
}

// A failed attempt leaves each entry old or new; the same switch again
// finishes it.
void expect_resumed(TwoVersionPrefix& p, const std::string& context) {
  expect_each_entry_old_or_new(p, context);
  const Status resumed = p.switch_to(kOtherVersion);
  ASSERT_TRUE(resumed) << context << ": " << resumed.error().message;
  p.expect_exposed(kOtherVersion, kOtherProgramBytes, context + ", resumed");
  auto db = testing::query_file(p.layout().path(".kelvo-software/records.sqlite3"), "PRAGMA integrity_check");
  ASSERT_TRUE(db) << context;
  EXPECT_EQ(*db, (std::vector<std::vector<std::string>>{{"ok"}})) << context;
}

// The calls of a clean switch.
std::vector<os::TracedCall> clean_switch_calls() {
  TwoVersionPrefix p;
  testing::CallTrace trace;
  EXPECT_TRUE(p.switch_to(kOtherVersion));
  return trace.stop();
}

// Fails call `nth` of `call` in process; false once the switch makes fewer
// such calls.
bool fail_and_resume(os::Call call, std::uint64_t nth, int& failed) {
  const std::string context = std::string("failure of ") + call_name(call) + " " + std::to_string(nth);
  TwoVersionPrefix p;
  bool done = false;
  bool fired = false;
  {
    os::ScopedFault fault(os::FaultPlan{.call = call, .nth = nth});
    done = p.switch_to(kOtherVersion).has_value();
    fired = !os::fault_pending();
  }
  if (done) {
    p.expect_exposed(kOtherVersion, kOtherProgramBytes, context + " reported success");
    return fired;
  }
  ++failed;
  expect_resumed(p, context);
  return true;
}

TEST(SwitchFaults, AFailureAtAnyChangeOfTheDiskThenTheSameSwitchFinishesIt) {
  testing::MemoryTempDir memory;
  int failed = 0;
  const std::vector<os::TracedCall> clean_calls = clean_switch_calls();
  for (os::Call call : kChangingCalls) {
    for (const std::uint64_t nth : testing::crash_points(testing::calls_of(clean_calls, call), 2)) {
      if (!fail_and_resume(call, nth, failed)) break;
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(failed, 0);
}

TEST(SwitchFaults, AFailureOfAReadOrLookupThenTheSameSwitchFinishesIt) {
  testing::MemoryTempDir memory;
  std::vector<os::TracedCall> clean_calls;
  {
    TwoVersionPrefix p;
    testing::CallTrace trace;
    ASSERT_TRUE(p.switch_to(kOtherVersion));
    clean_calls = trace.stop();
    p.expect_exposed(kOtherVersion, kOtherProgramBytes, "clean switch");
  }
  // Every 21st call of any kind: the failing reads, opens and stats; the
  // test above takes every call that changes the disk.
  int failed = 0;
  for (const std::uint64_t n : testing::crash_points(clean_calls, 21)) {
    (void)fail_and_resume(os::Call::any, n, failed);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(failed, 0);
}

TEST(SwitchFaults, ACrashAtAnyChangeOfTheDiskThenTheSameSwitchFinishesIt) {
  testing::MemoryTempDir memory;
  int crashed = 0;
  const std::vector<os::TracedCall> clean_calls = clean_switch_calls();
  for (os::Call call : kChangingCalls) {
    // Writes come in runs of the store's journal and pages, which a crash
    // at every fourth one already cuts at each phase; the rest each time.
    const std::uint64_t stride = call == os::Call::write ? 12 : 3;
    for (const std::uint64_t nth : testing::crash_points(testing::calls_of(clean_calls, call), stride)) {
      const std::string context = std::string("crash at ") + call_name(call) + " " + std::to_string(nth);
      TwoVersionPrefix p;
      std::fflush(nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        os::arm_fault(os::FaultPlan{.call = call, .nth = nth, .action = os::FaultAction::exit_process});
        _exit(p.switch_to(kOtherVersion) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << context;
      if (WEXITSTATUS(status) == 0) {
        // The switch makes fewer such calls: it ran to its end untouched.
        p.expect_exposed(kOtherVersion, kOtherProgramBytes, context + " never came");
        break;
      }
      ASSERT_EQ(WEXITSTATUS(status), 86) << context << ": the switch failed without the crash";
      ++crashed;
      expect_resumed(p, context);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(crashed, 0);
}

}  // namespace
}  // namespace vss::software
