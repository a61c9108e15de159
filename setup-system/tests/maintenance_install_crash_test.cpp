// Crash consistency of the maintenance install: the command runs in a forked
// child that the fault seam ends at the Nth OS call; recover-operation then
// runs on what the child left. The target must equal the tree before the
// install or the tree after a clean one, and take a new install.
//
// CI takes every 37th point (testing::crash_stride); scripts/crash-loop
// takes them all.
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
#include "support/crash_sample.hpp"

namespace vss {
namespace {

using apply_testing::kStateDir;
using apply_testing::text_member;
using apply_testing::tree_of;
using namespace maintenance_testing;

constexpr int kFaultExit = 86;
constexpr int kCompleted = 87;

// Runs `install alpha` in a child ended at the nth OS call (none: not
// ended): kFaultExit when the fault ended it, kCompleted when the install
// finished first, 1 when it was refused.
int install_in_child(const std::string& target, std::optional<std::uint64_t> nth) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The report lines are not what this test reads.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (nth) {
      os::arm_fault(os::FaultPlan{.nth = *nth, .action = os::FaultAction::exit_process, .exit_status = kFaultExit});
    }
    const auto done = maintenance::execute_maintenance_command(maintenance::InstallCommand{target, "alpha"});
    _exit(done ? kCompleted : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tree without the provider state file, whose operation id and plan
// digest name the second the install ran in.
std::map<std::string, std::string> files_of(const std::string& target) {
  auto tree = tree_of(target);
  tree.erase(kStateFile);
  return tree;
}

std::string differences(const std::map<std::string, std::string>& tree,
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

int shell(const std::string& command) { return std::system(command.c_str()); }

TEST(MaintenanceInstallCrash, RecoveryAfterACrashAtAnyOsCallGivesTheTreeBeforeOrAfter) {
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  make_small_catalog(catalog);
  testing::make_dir(target);
  add_user_files(target);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
  const auto before = files_of(target);
  ASSERT_EQ(install_in_child(target, std::nullopt), kCompleted);
  const auto after = files_of(target);
  ASSERT_NE(before, after);

  const std::uint64_t stride = testing::crash_stride(37);
  int crashes = 0;
  for (std::uint64_t nth = 1;; nth += stride) {
    SCOPED_TRACE("crash at OS call " + std::to_string(nth));
    ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
    const int status = install_in_child(target, nth);
    if (status == kCompleted) break;
    ASSERT_EQ(status, kFaultExit);
    ++crashes;
    const auto recovered = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
    ASSERT_TRUE(recovered && text_member(*recovered, "state") == "verified")
        << (recovered ? json::to_compact_json(*recovered) : recovered.error().message);
    const auto tree = files_of(target);
    const json::Value state = provider_state(target);
    if (tree == after) {
      EXPECT_EQ(text_member(state, "setup_stable_id"), "alpha");
    } else {
      EXPECT_EQ(tree, before) << "against before:\n"
                              << differences(tree, before) << "against after:\n"
                              << differences(tree, after);
      EXPECT_TRUE(state.is_null()) << "a provider state with the tree of before";
    }
    EXPECT_FALSE(std::filesystem::exists(target + "/" + kStateDir + "/journal.json"));
    // The target takes the install again, whichever way recovery went.
    EXPECT_EQ(install_in_child(target, std::nullopt), kCompleted);
    EXPECT_EQ(files_of(target), after);
    if (::testing::Test::HasFailure()) break;
  }
  ::unsetenv(kCatalogVariable);
  EXPECT_GT(crashes, 0);
}

}  // namespace
}  // namespace vss
