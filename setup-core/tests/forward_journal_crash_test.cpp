#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/forward/apply_close.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/os/fault.hpp"
#include "support/forward_target.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/crash_sample.hpp"

namespace vss::forward {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A target in its before state and a one-step request that creates and
// deletes; the crash runs end the process at every layer call of the
// admission and of the first apply (transaction, journal.json, every change),
// then run the same request again from the start.
class ForwardJournalCrash : public ::testing::Test {
 protected:
  void reset() {
    std::filesystem::remove_all(target());
    testing::write_file(target() + "/keep.txt", "kept", 0644);
    testing::write_file(target() + "/conf/replace.json", "{\"old\":1}", 0644);
    testing::write_file(target() + "/delete.txt", "bye", 0600);
    changes = {testing::plan_change(target(), "new/made.json", FileContent{"{\"made\":true}", 0644}),
               testing::plan_change(target(), "delete.txt", std::nullopt)};
  }
  [[nodiscard]] std::string target() const { return dir / "target"; }

  Result<ForwardOutcome> run() {
    auto journal = testing::open_journal(target());
    if (!journal) return std::unexpected(journal.error());
    return testing::run_to_end(*journal, request, changes);
  }

  // Admits and applies once with the fault armed (none: unarmed), then runs
  // on to the end; answers the layer calls the armed part made, and puts
  // their trace in `traced` when given.
  std::uint64_t admit_and_apply(std::optional<os::FaultPlan> fault, std::vector<os::TracedCall>* traced = nullptr) {
    auto journal = testing::open_journal(target());
    EXPECT_TRUE(journal);
    if (!journal) return 0;
    const std::uint64_t start = os::layer_call_count();
    std::optional<testing::CallTrace> trace;
    if (traced != nullptr) trace.emplace();
    if (fault) os::arm_fault(*fault);
    EXPECT_TRUE(admit_forward_operation(*journal, request, json::Value(json::Object()), changes, false));
    EXPECT_TRUE(apply_recorded_changes(*journal, request));
    const std::uint64_t calls = os::layer_call_count() - start;
    if (trace) *traced = trace->stop();
    os::disarm_fault();
    EXPECT_TRUE(testing::run_to_end(*journal, request, changes));
    return calls;
  }

  testing::MemoryTempDir memory;
  testing::TempDir dir;
  const Admission request = testing::request_for("crash");
  std::vector<ForwardChange> changes;
};

// A crash at a call that only looks (a stat, a read, a listing) leaves the
// disk as a crash at the next call that changes it, so ending the process at
// every call of the kinds that change files or directories reaches every
// state an interruption can leave.
constexpr os::Call kChangingCalls[] = {os::Call::open,  os::Call::write, os::Call::fchmod,
                                       os::Call::mkdir, os::Call::unlink, os::Call::rename};

TEST_F(ForwardJournalCrash, ACrashAtAnyCallIsFinishedByRunningTheSameRequestAgain) {
  reset();
  const testing::FileMap before = testing::files_below(target());
  std::vector<os::TracedCall> clean_calls;
  ASSERT_GT(admit_and_apply({}, &clean_calls), 0u);
  const testing::FileMap after = testing::files_below(target());
  ASSERT_NE(before, after);
  ASSERT_FALSE(after.contains(std::string(testing::kStateDir) + "/journal.json"));

  for (os::Call call : kChangingCalls) {
    int crashed = 0;
    for (const std::uint64_t n : testing::crash_points(testing::calls_of(clean_calls, call), 2)) {
      reset();
      std::fflush(nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        (void)admit_and_apply(os::FaultPlan{.call = call, .nth = n, .action = os::FaultAction::exit_process});
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) break;  // fewer than n calls of this kind
      ASSERT_EQ(WEXITSTATUS(status), 86) << "call kind " << static_cast<int>(call) << " #" << n;
      ++crashed;
      const std::string where = "crash at call kind " + std::to_string(static_cast<int>(call)) + " #" + std::to_string(n);
      auto rerun = run();
      ASSERT_TRUE(rerun) << where << ": " << rerun.error().message << " ("
                         << (rerun.error().source ? rerun.error().source->description : "") << ")";
      EXPECT_EQ(*rerun, testing::final_outcome(request)) << where;
      ASSERT_EQ(testing::files_below(target()), after) << where;
      const std::string database = target() + "/" + testing::kStateDir + "/forward/records.sqlite3";
      ASSERT_EQ(testing::query_file(database, "PRAGMA integrity_check"), (Rows{{"ok"}})) << where;
      ASSERT_EQ(testing::query_file(database, "SELECT count(*) FROM operations WHERE active=1"), (Rows{{"0"}})) << where;
    }
    EXPECT_GT(crashed, 0) << "call kind " << static_cast<int>(call) << " never happened";
  }
}

}  // namespace
}  // namespace vss::forward
