// Crash consistency of the maintenance install, select and remove: the
// command runs in a forked child that the fault seam ends at the Nth OS
// call; recover-operation then runs on what the child left. The target must
// equal the tree before the command or the tree after a clean one, and take
// the command again. Where the child left a prepared journal, the person
// edits the files before the recovery: the slot the recovery names holds the
// edits byte for byte.
//
// CI takes a fixed sample of the points (testing::crash_points, every 37th
// between the dense ends); scripts/crash-loop takes them all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "maintenance_fixture.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/child_exit.hpp"
#include "support/maintenance_child.hpp"
#include "support/crash_sample.hpp"
#include "support/shell.hpp"

namespace vss {
namespace {

using apply_testing::kStateDir;
using apply_testing::text_member;
using apply_testing::tree_of;
using namespace maintenance_testing;
using testing_support::kCompleted;
using testing_support::kFaultExit;
using testing_support::run_maintenance_in_child;
using testing_support::shell;

std::string tree_differences(const std::map<std::string, std::string>& tree,
                             const std::map<std::string, std::string>& expected) {
  std::string text;
  for (const auto& [path, entry] : tree) {
    auto found = expected.find(path);
    if (found == expected.end()) text += "  extra " + path + "\n";
    else if (found->second != entry) text += "  changed " + path + ": " + entry + "\n";
  }
  for (const auto& [path, entry] : expected) {
    if (!tree.contains(path)) text += "  missing " + path + "\n";
  }
  return text;
}

// What the person writes into the owned files after the crash.
const std::map<std::string, std::string> kEdits = {
    {"settings.json", R"({"user":2,"apiKeyHelper":"written after the crash"})"},
    {"VEXLOR.md", "# written after the crash\n"},
};

// One command of the loop, from the tree `setup` leaves.
struct CrashCase {
  std::string name;
  maintenance::MaintenanceCommand command;
  std::optional<std::string> installed_first;  // the setup installed before
  std::optional<std::string> setup_after;      // the provider state's setup after a clean run
};

TEST(MaintenanceInstallCrash, RecoveryAfterACrashAtAnyOsCallGivesTheTreeBeforeOrAfter) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const std::string backups = target + "/" + kStateDir + "/backups";
  make_small_catalog(catalog);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  const CrashCase cases[] = {
      {"install", maintenance::InstallCommand{target, "alpha"}, std::nullopt, "alpha"},
      {"select", maintenance::SelectCommand{target, "beta"}, "alpha", "beta"},
      {"remove", maintenance::RemoveCommand{target}, "alpha", std::nullopt},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + saved + "'"), 0);
    testing::make_dir(target);
    add_user_files(target);
    if (c.installed_first) {
      ASSERT_EQ(run_maintenance_in_child(maintenance::InstallCommand{target, *c.installed_first}, std::nullopt), kCompleted);
    }
    ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
    const auto before = tree_without_state(target);
    testing::CallTrace trace;
    ASSERT_EQ(run_maintenance_in_child(c.command, std::nullopt), kCompleted);
    const std::vector<os::TracedCall> clean_calls = trace.stop();
    const auto after = tree_without_state(target);
    ASSERT_NE(before, after);

    int crashes = 0;
    int edited = 0;
    for (const std::uint64_t nth : testing::crash_points(clean_calls, 37)) {
      SCOPED_TRACE("crash at OS call " + std::to_string(nth));
      ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
      const int status = run_maintenance_in_child(c.command, nth);
      if (status == kCompleted) break;
      ASSERT_EQ(status, kFaultExit);
      ++crashes;
      const bool edit = journal_prepared(target);
      const auto slots = apply_testing::list_names(backups);
      if (edit) {
        ++edited;
        for (const auto& [path, bytes] : kEdits) testing::write_file(target + "/" + path, bytes);
      }
      const auto recovered = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
      ASSERT_TRUE(recovered && text_member(*recovered, "state") == "verified")
          << (recovered ? json::to_compact_json(*recovered) : recovered.error().message);
      const auto tree = tree_without_state(target);
      const json::Value state = provider_state(target);
      if (edit) {
        // A prepared journal puts the slot back; the edits went aside first.
        EXPECT_EQ(tree, before) << tree_differences(tree, before);
        const std::string captured = text_member(*recovered, "backup_ref");
        EXPECT_EQ(apply_testing::list_names(backups).size(), slots.size() + 1);
        for (const auto& [path, bytes] : kEdits) {
          EXPECT_EQ(apply_testing::read_text(backups + "/" + captured + "/payload/" + path), bytes) << path;
        }
      } else if (tree == after) {
        if (c.setup_after) {
          EXPECT_EQ(text_member(state, "setup_stable_id"), *c.setup_after);
        }
      } else {
        EXPECT_EQ(tree, before) << "against before:\n"
                                << tree_differences(tree, before) << "against after:\n"
                                << tree_differences(tree, after);
      }
      if (tree == before) {
        if (c.installed_first) {
          EXPECT_EQ(text_member(state, "setup_stable_id"), *c.installed_first);
        } else {
          EXPECT_TRUE(state.is_null()) << "a provider state with the tree of before";
        }
      }
      EXPECT_FALSE(std::filesystem::exists(target + "/" + kStateDir + "/journal.json"));
      // The target takes the command again, whichever way recovery went.
      if (tree != after) {
        EXPECT_EQ(run_maintenance_in_child(c.command, std::nullopt), kCompleted);
        EXPECT_EQ(tree_without_state(target), after);
      }
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(crashes, 0);
    EXPECT_GT(edited, 0) << "no sampled crash left a prepared journal";
  }
  ::unsetenv(kCatalogVariable);
}

}  // namespace
}  // namespace vss
