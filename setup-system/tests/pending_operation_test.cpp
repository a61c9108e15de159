// A target left waiting for recovery (a killed change, a full disk during
// the capture) through the built program: every report says so and names
// the command that gets the target out, the commands that would change it
// refuse with that command, and the command, run through /bin/sh exactly as
// printed, puts the user's files back byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "maintenance_fixture.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/known_report.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::reply_of;
using apply_testing::text_member;
using apply_testing::tree_of;
using namespace maintenance_testing;

constexpr int kKilled = 86;

// Runs command in a child that the fault seam ends at the nth call of the
// kind given; the child's exit status.
int run_killed(const maintenance::MaintenanceCommand& command, os::Call call, std::uint64_t nth) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    os::arm_fault({.call = call, .nth = nth, .action = os::FaultAction::exit_process, .exit_status = kKilled});
    _exit(maintenance::execute_maintenance_command(command) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs command with the nth write of the process failing as on a full disk.
bool run_on_full_disk(const maintenance::MaintenanceCommand& command, std::uint64_t nth) {
  os::ScopedFault fault({.call = os::Call::write, .nth = nth, .error = ENOSPC});
  return maintenance::execute_maintenance_command(command).has_value();
}

// What the recovery clause names, up to the end of its line.
std::string recovery_command(const std::string& text) {
  const std::string marker = "run recovery before planning: ";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + marker.size();
  return text.substr(begin, text.find('\n', begin) - begin);
}

struct PendingCase {
  std::string name;
  bool installed_first;  // alpha installed cleanly before the stopped command
  // Leaves the target waiting; false when no stop point did.
  std::function<bool(const std::string& target, const std::string& saved)> stop;
  std::string waiting;  // what the pending text begins with, "{T}" the target
};

class PendingOperation : public ::testing::Test {
 public:
  void SetUp() override {
    make_small_catalog(catalog);
    ::setenv(kCatalogVariable, catalog.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kCatalogVariable); }

  testing_support::ProgramRun program(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--target", target});
    return testing_support::run_program(arguments);
  }
  // The target as saved, again.
  void put_back(const std::string& saved) {
    fs::remove_all(target);
    fs::copy(saved, target, fs::copy_options::recursive);
  }

  testing::MemoryTempDir memory;
  testing::TempDir scratch;
  std::string catalog = scratch / "catalog";
  // A name a shell would split and unquote: the command works only when the
  // target is quoted in it.
  std::string target = scratch / "user's target";
};

TEST_F(PendingOperation, ReportsNameTheRecoveryCommandAndItGetsTheTargetOut) {
  const std::vector<PendingCase> cases = {
      {"a select killed after its journal", true,
       [this](const std::string& t, const std::string& saved) {
         for (std::uint64_t nth = 1; nth <= 64; ++nth) {
           put_back(saved);
           if (run_killed(maintenance::SelectCommand{t, "beta"}, os::Call::rename, nth) != kKilled) return false;
           if (fs::exists(t + "/" + kStateDir + "/journal.json")) return true;
         }
         return false;
       },
       "operation "},
      {"an install killed after its journal on a target with no record", false,
       [this](const std::string& t, const std::string& saved) {
         for (std::uint64_t nth = 1; nth <= 64; ++nth) {
           put_back(saved);
           if (run_killed(maintenance::InstallCommand{t, "alpha"}, os::Call::rename, nth) != kKilled) return false;
           if (fs::exists(t + "/" + kStateDir + "/journal.json")) return true;
         }
         return false;
       },
       "operation "},
      {"an install whose capture met a full disk", false,
       [this](const std::string& t, const std::string& saved) {
         for (std::uint64_t nth = 1; nth <= 64; ++nth) {
           put_back(saved);
           if (run_on_full_disk(maintenance::InstallCommand{t, "alpha"}, nth)) return false;
           std::error_code ignored;
           for (const auto& slot : fs::directory_iterator(t + "/" + kStateDir + "/backups", ignored)) {
             if (!fs::exists(slot.path() / "record.json") && slot.path().filename().string().starts_with("slot-")) {
               return true;
             }
           }
         }
         return false;
       },
       "backup slot {T}/.vexlor-setup-system/backups/slot-"},
  };
  const std::string quoted_target = "'" + scratch / "user'\\''s target" + "'";
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    testing::make_dir(target);
    add_user_files(target);
    if (c.installed_first) {
      ASSERT_EQ(program({"install", "alpha"}).status, 0);
    }
    const auto before = tree_of(target);
    const std::string saved = scratch / "saved";
    fs::remove_all(saved);
    fs::copy(target, saved, fs::copy_options::recursive);
    ASSERT_TRUE(c.stop(target, saved)) << "no stop point left the target waiting";
    const std::string waiting = expand(c.waiting, target);

    // status names the pending operation and its command.
    const auto status = program({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    // The report as a reader knows it comes first, whole; the Pending line
    // follows it. Advice to put drift back is told to wait for that line.
    const std::size_t line = status.out.find("\nPending  " + waiting);
    ASSERT_NE(line, std::string::npos) << status.out;
    EXPECT_EQ(line + 1, testing_support::known_report_end("status", status.out)) << status.out;
    const std::string command = recovery_command(status.out.substr(line));
    EXPECT_EQ(command, "recover-operation --target " + quoted_target + " --json") << status.out;
    const std::string advice = "`reinstall` to put it back\n";
    if (const std::size_t at = status.out.find(advice); at != std::string::npos) {
      EXPECT_EQ(status.out.substr(at + advice.size()).rfind("         run the command under Pending first\n", 0), 0U)
          << status.out;
    }

    // diff and backups say the same under their own report, which says what
    // it says of a target with nothing pending.
    for (const char* report : {"diff", "backups"}) {
      const auto run = program({report});
      EXPECT_EQ(run.status, 0) << report << run.err;
      const std::size_t end = testing_support::known_report_end(report, run.out);
      ASSERT_NE(end, testing_support::kNoKnownReport) << report << "\n" << run.out;
      EXPECT_EQ(run.out.substr(end).rfind("\nAn unfinished operation holds this target: " + waiting, 0), 0U)
          << report << "\n" << run.out;
      EXPECT_EQ(recovery_command(run.out), command) << report;
    }
    // remove and reinstall do not go on, and name the same command.
    // reinstall of a target with no record yet answers as it always does
    // for one, then names what holds it.
    const bool recorded = fs::exists(target + "/KELVO-VEXLOR-PROVIDER.json");
    for (const char* change : {"remove", "reinstall"}) {
      const auto run = program({change});
      EXPECT_NE(run.status, 0) << change << "\n" << run.out;
      if (std::string(change) == "reinstall" && !recorded) {
        EXPECT_EQ(run.err.rfind("vexlor-setup-system: recovery_required: nothing is recorded here to reinstall; use "
                                "`install <setup>` to choose one. An unfinished operation holds this target: " +
                                    waiting,
                                0),
                  0U)
            << run.err;
      }
      EXPECT_NE((run.out + run.err).find("run recovery before planning: " + command), std::string::npos)
          << change << "\n" << run.out << run.err;
    }

    // The command as printed resolves it: nothing is pending any more and
    // the user's files are as they were before the stopped command.
    const auto recovered =
        testing_support::run_program_at("/bin/sh", {"-c", std::string("'" VSS_PROGRAM "' ") + command});
    ASSERT_EQ(recovered.status, 0) << command << "\n" << recovered.out << recovered.err;
    EXPECT_EQ(program({"status"}).out.find("Pending"), std::string::npos);
    auto after = tree_of(target);
    auto expected = before;
    for (auto* tree : {&after, &expected}) {
      std::erase_if(*tree, [](const auto& entry) { return entry.first.starts_with(kStateDir); });
    }
    EXPECT_EQ(after, expected);
    if (::testing::Test::HasFailure()) return;
  }
}

// A state file this build cannot use (an older release's, or a hand edit):
// the refusal names how to set it aside, and after that, printed command run
// as printed, the target takes an install as one with no record, and the
// backups taken before stay within reach.
TEST_F(PendingOperation, AnUnusableStateFileIsSetAsideByThePrintedCommand) {
  testing::make_dir(target);
  add_user_files(target);
  ASSERT_EQ(program({"install", "alpha"}).status, 0);
  testing::write_file(target + "/" + kStateFile, R"({"state_schema":3})");
  const std::string marker = "then install a setup: ";
  // Commands that read the state file before planning give the same way
  // out, never an answer as if nothing were recorded.
  for (const std::string verb : {"remove", "reinstall", "status"}) {
    const auto run = program({verb});
    EXPECT_NE(run.status, 0) << verb << ": " << run.out;
    EXPECT_NE((run.out + run.err).find(marker), std::string::npos) << verb << ": " << run.out << run.err;
  }
  const auto refused = program({"install", "beta"});
  ASSERT_NE(refused.status, 0);
  const std::string text = refused.out + refused.err;
  ASSERT_NE(text.find(marker), std::string::npos) << text;
  std::string command = text.substr(text.find(marker) + marker.size());
  command = command.substr(0, command.find('\n'));
  const std::string quoted_state = "'" + scratch / "user'\\''s target" + "/" + kStateFile;
  EXPECT_EQ(command, "mv -- " + quoted_state + "' " + quoted_state + ".unusable'");

  ASSERT_EQ(testing_support::run_program_at("/bin/sh", {"-c", command}).status, 0) << command;
  EXPECT_EQ(testing::read_file(target + "/" + kStateFile + ".unusable"), R"({"state_schema":3})");
  const auto installed = program({"install", "beta"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const auto backups = program({"backups"});
  std::size_t slots = 0;
  for (std::size_t at = 0; (at = backups.out.find("      before ", at)) != std::string::npos; ++at) ++slots;
  EXPECT_EQ(slots, 2u) << "the slot of the first install and the one just captured:\n" << backups.out;
  const auto restored = program({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(testing::read_file(target + "/notes.txt"), "not owned\n");
  EXPECT_EQ(testing::read_file(target + "/skills/user/x.md"), "mine\n");
  EXPECT_EQ(testing::read_file(target + "/VEXLOR.md"), "# A\n") << "the files the install found are back";
}

}  // namespace
}  // namespace vss
