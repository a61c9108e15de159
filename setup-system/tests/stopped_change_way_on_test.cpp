// A change stopped where a person cannot see it, then a person: the way on
// that status prints, run through /bin/sh as printed, ends what was left,
// keeps every byte typed in between, and the next change finishes.
//
// A maintenance change killed after its journal says committed, then a line
// typed into VEXLOR.md: recovery finishes the change and keeps the line as
// drift. A forward apply killed in the first writes of its journal database
// (each of its first writes and syncs): recovery ends that write and the
// target takes a change again.
//
// The suite takes a sample of those points; VSS_CRASH_STRIDE=1 takes them all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "forward_fixture.hpp"
#include "maintenance_fixture.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/child_exit.hpp"
#include "support/maintenance_child.hpp"
#include "support/crash_sample.hpp"
#include "support/shell.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::read_text;
using namespace maintenance_testing;
using testing_support::kCompleted;
using testing_support::kFaultExit;
using testing_support::run_maintenance_in_child;
using testing_support::ProgramRun;
using testing_support::shell;

std::string q(const std::string& path) { return text::shell_word(path); }

// The command a Pending line names: the rest of its line from
// "recover-operation", or empty.
std::string pending_command(const std::string& status) {
  const std::size_t line = status.find("Pending  ");
  if (line == std::string::npos) return "";
  const std::size_t end = status.find('\n', line);
  const std::size_t at = status.rfind("recover-operation --target ", end);
  if (at == std::string::npos || at < line) return "";
  return status.substr(at, end - at);
}

// Whether some file beneath directory holds text.
bool some_file_holds(const std::string& directory, const std::string& text) {
  if (!fs::is_directory(directory)) return false;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file() && read_text(entry.path().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

std::string journal_phase(const std::string& target) {
  const std::string journal = read_text(target + "/" + kStateDir + "/journal.json");
  if (journal.find(R"("phase":"committed")") != std::string::npos) return "committed";
  if (journal.find(R"("phase":"prepared")") != std::string::npos) return "prepared";
  return fs::exists(target + "/" + kStateDir + "/journal.json") ? "unreadable" : "";
}

struct Road {
  std::string name;
  std::vector<std::vector<std::string>> first;  // program runs that make the tree before
  maintenance::MaintenanceCommand command;
  bool owns_instructions = true;  // VEXLOR.md is the change's: the typed line is drift
};

TEST(CommittedThenEdited, RecoveryFinishesTheChangeAndKeepsWhatWasTyped) {
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = canonical_path(scratch.path()) + "/t it's $x";
  const std::string saved = scratch / "saved";
  make_small_catalog(catalog);
  // The catalog variable stands for the whole test: the changes run in a
  // child of this process as well as through the program.
  const auto program = [](const std::vector<std::string>& arguments) {
    return testing_support::run_program(arguments);
  };
  const std::vector<Road> roads = {
      {"install", {}, maintenance::InstallCommand{target, "alpha"}},
      {"select", {{"install", "alpha", "--target", target}}, maintenance::SelectCommand{target, "beta"}},
      {"reinstall",
       {{"install", "alpha", "--target", target}},
       maintenance::ReinstallCommand{target}},
      {"remove", {{"install", "alpha", "--target", target}}, maintenance::RemoveCommand{target}, false},
      {"restore of the newest slot",
       {{"install", "alpha", "--target", target}, {"select", "beta", "--target", target}},
       maintenance::RestoreCommand{target, std::nullopt}},
  };
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_EQ(shell("rm -rf " + q(saved) + " && rm -rf " + q(target)), 0);
    testing::make_dir(target);
    add_user_files(target);
    for (const auto& arguments : road.first) ASSERT_EQ(program(arguments).status, 0);
    if (road.name == "reinstall") testing::write_file(target + "/skills/a/SKILL.md", "changed before\n");
    ASSERT_EQ(shell("cp -a " + q(target) + " " + q(saved)), 0);
    testing::CallTrace trace;
    ASSERT_EQ(run_maintenance_in_child(road.command, std::nullopt), kCompleted);
    const std::vector<os::TracedCall> calls = trace.stop();

    // From the last call back: the states a kill leaves once the journal
    // says committed, up to the first that leaves it prepared.
    int committed = 0;
    for (std::uint64_t nth = calls.size(); nth > 1; --nth) {
      if (!testing::changes_disk(calls[nth - 2])) continue;
      ASSERT_EQ(shell("rm -rf " + q(target) + " && cp -a " + q(saved) + " " + q(target)), 0);
      ASSERT_EQ(run_maintenance_in_child(road.command, nth), kFaultExit);
      const std::string phase = journal_phase(target);
      if (phase == "prepared") break;
      if (phase != "committed") continue;
      ++committed;
      SCOPED_TRACE("killed at OS call " + std::to_string(nth));
      const std::string typed = "typed after " + road.name + " " + std::to_string(nth) + "\n";
      testing::write_file(target + "/VEXLOR.md", read_text(target + "/VEXLOR.md") + typed);

      const ProgramRun status = program({"status", "--target", target});
      ASSERT_EQ(status.status, 0) << status.err;
      const std::string command = pending_command(status.out);
      ASSERT_FALSE(command.empty()) << status.out;
      const ProgramRun recovered = testing_support::run_printed(command);
      ASSERT_EQ(recovered.status, 0) << command << "\n" << recovered.err;
      const json::Value reply = parse_or_null(recovered.out);
      EXPECT_EQ(apply_testing::text_member(reply, "phase"), "committed") << recovered.out;
      // The identity is the one the change recorded; the digest is the
      // target's as the person left it.
      EXPECT_EQ(apply_testing::text_member(reply, "target_identity_digest"),
                apply_testing::text_member(provider_state(target), "target_identity_digest"));
      if (road.owns_instructions) {
        EXPECT_NE(apply_testing::text_member(reply, "detail").find("kept where it stands"), std::string::npos)
            << recovered.out;
        EXPECT_NE(apply_testing::text_member(reply, "target_digest"),
                  apply_testing::text_member(reply, "target_identity_digest"));
      }
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
      EXPECT_TRUE(read_text(target + "/VEXLOR.md").ends_with(typed));

      const ProgramRun after = program({"status", "--target", target});
      EXPECT_EQ(after.status, 0) << after.err;
      EXPECT_EQ(after.out.find("Pending"), std::string::npos) << after.out;
      EXPECT_EQ(after.out.find("Drift    the target has changed since it was applied") != std::string::npos,
                road.owns_instructions)
          << after.out;

      // The next change finishes, and the typed line is in the target or in
      // a slot.
      const ProgramRun next = program({"select", "beta", "--target", target});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_TRUE(read_text(target + "/VEXLOR.md").find(typed) != std::string::npos ||
                  some_file_holds(target + "/" + kStateDir + "/backups", typed));
      const ProgramRun last = program({"status", "--target", target});
      EXPECT_NE(last.out.find("Drift    none"), std::string::npos) << last.out;
      // The suite takes the last two such states of each road; a full loop
      // takes them all.
      if (::testing::Test::HasFailure() || (committed == 2 && !testing::full_loop())) break;
    }
    EXPECT_GT(committed, 0) << "no kill left the journal committed";
  }
  ::unsetenv(kCatalogVariable);
}

TEST(ForwardJournalFirstWrites, RecoveryEndsAWriteCutShortAndTheTargetTakesAChange) {
  using namespace forward_testing;
  testing::TempDir scratch;
  const std::string target = canonical_path(scratch.path()) + "/t it's $x";
  const std::string saved = scratch / "saved";
  const Claim claim = make_forward_bundle(scratch.path());
  write_host_files(target);
  const ForwardPlan plan =
      plan_here(target, OperationKind::install, claim, "operation_forward_0000000000000001", scratch / "plan.json");
  ASSERT_EQ(shell("cp -a " + q(target) + " " + q(saved)), 0);
  struct Kill {
    os::Call call;
    std::uint64_t nth;
  };
  // Every write and sync of the journal database's first transactions in a
  // full loop; the suite takes a few of them.
  std::vector<Kill> kills;
  for (std::uint64_t n = 1; n <= 24; ++n) {
    if (testing::full_loop() || n % 5 == 4) kills.push_back({os::Call::write, n});
  }
  for (std::uint64_t n = 1; n <= 6; ++n) {
    if (testing::full_loop() || n % 3 == 1) kills.push_back({os::Call::fsync, n});
  }
  int torn = 0;
  for (const Kill& kill : kills) {
    SCOPED_TRACE(std::string(kill.call == os::Call::write ? "write " : "fsync ") + std::to_string(kill.nth));
    ASSERT_EQ(shell("rm -rf " + q(target) + " && cp -a " + q(saved) + " " + q(target)), 0);
    const int status = apply_in_child(target, plan, claim, kill.nth, kill.call);
    if (status == kCompleted) continue;
    ASSERT_EQ(status, kFaultExit);
    ProgramRun report = testing_support::run_program({"status", "--target", target});
    ASSERT_EQ(report.status, 0) << report.err;
    const bool cut = report.out.find("it was left in the middle of a write") != std::string::npos;
    torn += cut ? 1 : 0;
    // At most four printed lines, each through /bin/sh, until nothing is
    // pending.
    for (int step = 0; step < 4 && report.out.find("Pending") != std::string::npos; ++step) {
      const std::string command = pending_command(report.out);
      ASSERT_FALSE(command.empty()) << report.out;
      const ProgramRun ran = testing_support::run_printed(command);
      ASSERT_EQ(ran.status, 0) << command << "\n" << ran.out << ran.err;
      if (cut && step == 0) {
        EXPECT_NE(ran.out.find("was left in the middle of a write that had not changed it yet; that write was ended"),
                  std::string::npos)
            << ran.out;
      }
      report = testing_support::run_program({"status", "--target", target});
      ASSERT_EQ(report.status, 0) << report.err;
    }
    EXPECT_EQ(report.out.find("Pending"), std::string::npos) << report.out;
    EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/forward/records.sqlite3-journal"));
    if (cut) {
      // Nothing was admitted: remove finds nothing of the program's.
      const ProgramRun removed = testing_support::run_program({"remove", "--target", target});
      EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
      EXPECT_TRUE(removed.out.starts_with("Nothing to remove")) << removed.out;
    }
    // The same apply finishes (or answers again what recovery finished).
    const auto again = apply_here(target, plan, claim);
    EXPECT_TRUE(verified(again)) << shown(again);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(torn, 0) << "no kill left the forward journal in the middle of a write";
}

}  // namespace
}  // namespace vss
