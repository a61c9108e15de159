// The in-process plan-then-apply: the refusals it makes itself before the
// executor, and the executor's lock and re-measurement reaching it.
#include "setup_system/maintenance/plan_and_apply.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "apply_fixture.hpp"
#include "setup_core/lock/target_lock.hpp"
#include "setup_core/os/fault.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::tree_of;

struct PlanAndApplyCase {
  std::string name;
  std::function<void(const std::string& target)> prepare;
  OperationKind operation;
  std::function<ApplyEffect(const std::string& scratch)> effect;
  ProviderErrorCode code;
  std::string message;  // "{T}" stands for the target
  bool state_directory_after = false;
};

// Each case starts from a fresh scratch directory whose target holds a user settings.json. The
// test snapshots the tree and the backup slot names after prepare runs, then requires both to be
// unchanged after the refused call.
TEST(PlanAndApply, RefusalsLeaveTheTargetAsItWas) {
  // One install effect shared by the cases that need one: a WriteSetupEffect named "alpha" whose
  // source is the scratch directory's home folder, which the loop fills with VEXLOR.md before each
  // case.
  const auto write_alpha = [](const std::string& scratch) {
    return ApplyEffect(WriteSetupEffect{"alpha", scratch + "/home", nullptr});
  };
  // The lock is held by a child until the case is done: flock counts
  // holders per open file, and this process would be told it holds it.
  pid_t holder = 0;
  // The cases capture holder by reference, so the lock case's prepare can hand the child's pid to
  // the loop, which ends that child after the call.
  const std::vector<PlanAndApplyCase> cases = {
      {"a restore planned with another effect", [](const std::string&) {}, OperationKind::restore,
       [](const std::string&) { return ApplyEffect(RemoveEffect{}); }, ProviderErrorCode::provider_unavailable,
       "a restore effect is required to plan a restore", true},
      {"a provider state of another schema ends the planning before anything is made",
       [](const std::string& target) {
         // With state_schema 2 the planning stops before it makes anything, so this case keeps the
         // default state_directory_after of false.
         testing::write_file(target + "/KELVO-VEXLOR-PROVIDER.json", R"({"state_schema":2})");
       },
       OperationKind::install, write_alpha, ProviderErrorCode::unsupported_operation,
       "an operation acts on the files this provider recorded writing, and {T} holds a state file written before "
       "this build recorded them. Refused rather than widened to VEXLOR.md, settings.json, skills, agents, "
       "commands, rules, workflows, output-styles, routines, themes whole. Reinstall to establish a record, or "
       "point --target at this product's own configuration home. To go on here, set that state file aside, then "
       "install a setup: mv -- {T}/KELVO-VEXLOR-PROVIDER.json {T}/KELVO-VEXLOR-PROVIDER.json.unusable"},
      {"another holder of the target lock",
       [&](const std::string& target) {
         // The state directory is made first so the child can create target.lock inside it.
         testing::make_dir(target + "/" + kStateDir, 0700);
         // The pipe makes the parent wait until the child reports whether it took the lock.
         // Without it, the operation could run before the lock is held.
         int ready[2];
         ASSERT_EQ(::pipe(ready), 0);
         holder = ::fork();
         if (holder == 0) {
           // The child holds the lock through its own open of the file, so the parent's attempt
           // sees another holder rather than itself.
           auto lock = acquire_target_lock(target + "/" + kStateDir);
           (void)!::write(ready[1], lock ? "y" : "n", 1);
           ::pause();
           // _exit rather than exit, so the forked copy runs none of the parent's atexit handlers
           // and flushes none of its buffers.
           _exit(0);
         }
         char answer = 0;
         // The read blocks until the child has tried the lock. A 'y' means it holds the lock, so
         // the refusal that follows comes from that holder.
         ASSERT_EQ(::read(ready[0], &answer, 1), 1);
         ASSERT_EQ(answer, 'y');
         ::close(ready[0]);
         ::close(ready[1]);
       },
       OperationKind::install, write_alpha, ProviderErrorCode::provider_unavailable,
       "another process holds {T}/" + kStateDir + "/target.lock", true},
      {"the target changed between the in-process plan and the lock",
       [](const std::string& target) {
         // The target's parent is the scratch directory, so this install reads the same home
         // folder that the loop fills.
         const std::string scratch = fs::path(target).parent_path().string();
         // A first, successful install leaves a provider state and measured files. The second
         // install in the loop then has a plan that can go stale.
         ASSERT_TRUE(maintenance::plan_and_apply_operation(
             target, OperationKind::install, ApplyEffect(WriteSetupEffect{"alpha", scratch + "/home", nullptr}),
             Applied{}));
         // Just before the executor takes the lock, a person edits a file
         // the plan measured.
         os::arm_fault(os::FaultPlan{.call = os::Call::lock, .action = os::FaultAction::run_hook, .hook = [target] {
           testing::write_file(target + "/VEXLOR.md", "edited\n");
         }});
       },
       OperationKind::install, write_alpha, ProviderErrorCode::stale,
       "the target changed after the lock was taken; no effect was made", true},
  };
  for (const PlanAndApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    // Canonical, so the target inside expected messages matches the path the code resolves even
    // when the temp directory sits behind a link.
    const std::string target = fs::canonical(scratch.path()).string() + "/target";
    testing::make_dir(target);
    testing::write_file(target + "/settings.json", R"({"user":1})");
    testing::write_file(scratch / "home/VEXLOR.md", "# A\n");
    c.prepare(target);
    const auto before = tree_of(target);
    const auto slots_before = apply_testing::list_names(target + "/" + kStateDir + "/backups");
    auto result = maintenance::plan_and_apply_operation(target, c.operation, c.effect(scratch.path()), Applied{});
    // Disarmed right after the call, so a fault that never fired cannot reach the next case.
    os::disarm_fault();
    // The child is killed and reaped before any ASSERT can end the test early and leave it paused.
    if (holder > 0) {
      ::kill(holder, SIGTERM);
      ::waitpid(holder, nullptr, 0);
      holder = 0;
    }
    ASSERT_FALSE(result);
    std::string message = c.message;
    // Every "{T}" is replaced, not just the first. The schema message holds it twice, in its mv
    // line.
    for (std::size_t at; (at = message.find("{T}")) != std::string::npos;) message.replace(at, 3, target);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(result.error().code, c.code);
    auto after = tree_of(target);
    // The hook's edit is the one change expected. Restoring that entry lets the comparison prove
    // that nothing else moved.
    if (c.name.starts_with("the target changed")) after["VEXLOR.md"] = before.at("VEXLOR.md");
    EXPECT_EQ(after, before);
    EXPECT_EQ(fs::exists(target + "/" + kStateDir), c.state_directory_after);
    EXPECT_EQ(apply_testing::list_names(target + "/" + kStateDir + "/backups"), slots_before);
  }
}

// A string backup_ref comes back as written. A null backup_ref, or a value with no such member,
// yields "(none)".
TEST(PlanAndApply, RecordedBackupRefIsTheResultsTextOrNone) {
  json::Object with;
  with.insert("backup_ref", json::Value("slot-000000000004"));
  json::Object null_ref;
  null_ref.insert("backup_ref", json::Value(nullptr));
  EXPECT_EQ(maintenance::recorded_backup_ref(json::Value(std::move(with))), "slot-000000000004");
  EXPECT_EQ(maintenance::recorded_backup_ref(json::Value(std::move(null_ref))), "(none)");
  EXPECT_EQ(maintenance::recorded_backup_ref(json::Value()), "(none)");
}

}  // namespace
}  // namespace vss
