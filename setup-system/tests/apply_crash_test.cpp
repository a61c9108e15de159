// Crash consistency of a configuration apply: the apply runs in a forked
// child that the fault seam ends at the Nth OS call, for N = 1, 2, ... until
// an apply completes; recover-operation then runs on what the child left.
// The target must then equal, byte for byte and mode for mode, either the
// tree before the apply or the tree after a clean one, and a new plan must be
// planned and applied.
//
// CI takes a fixed sample of the points (testing::crash_points, every 37th
// between the dense ends); scripts/crash-loop sets VSS_CRASH_STRIDE=1 and
// takes them all.
//
// An apply that captured the native surface whole and was stopped with its
// journal out is recovered after the person edited that surface: recovery
// must keep their edit in a new slot before it puts the old one back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "in_process_apply.hpp"
#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/fault.hpp"
#include "support/child_exit.hpp"
#include "support/crash_sample.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using testing::make_dir;
using testing::MemoryTempDir;
using testing::TempDir;
using testing::write_file;
using testing_support::kCompleted;
using testing_support::kFaultExit;
using testing_support::shell;

// Runs the apply in a child ended at the nth OS call of the group (none:
// not ended). Returns the child's exit status: kFaultExit when the fault
// ended it, kCompleted when the apply finished first, 1 when it was refused.
int apply_in_process_child(const std::string& target, const InProcessPlan& plan, const std::optional<Claim>& claim,
                           std::optional<std::uint64_t> nth, os::Call call = os::Call::any) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (nth) {
      os::arm_fault(
          os::FaultPlan{.call = call, .nth = *nth, .action = os::FaultAction::exit_process, .exit_status = kFaultExit});
    }
    const auto reply = apply_in_process(target, plan, claim);
    _exit(apply_verified(reply) ? kCompleted : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct CrashScenario {
  std::string name;
  OperationKind operation;
  bool bundle = false;             // the operation names bundle A
  std::optional<std::string> backup_ref;
  bool installed_first = false;     // A is installed (slot 1) before the operation
};

const std::string kBundleOverUserFile =
    R"({"files":[{"path":"commands/run.sh","data":"#!/bin/sh\necho run\n","mode":493,"owner":"skill.alpha"},)"
    R"({"path":"skills/alpha/SKILL.md","data":"# Alpha\n","owner":"skill.alpha"},)"
    R"({"path":"skills/user/x.md","data":"# Over the user's file\n","owner":"skill.alpha"},)"
    R"({"path":"settings.json","data":"{\"theme\":\"dark\"}","owner":"skill.alpha"}]})";

// The entries where a tree differs from an expected one, for the message.
std::string differences(const std::map<std::string, std::string>& tree,
                        const std::map<std::string, std::string>& expected) {
  std::string text;
  for (const auto& [path, entry] : tree) {
    auto found = expected.find(path);
    if (found == expected.end()) text += "  extra " + path + ": " + entry + "\n";
    else if (found->second != entry) text += "  changed " + path + ": " + entry + "\n";
  }
  for (const auto& [path, entry] : expected) {
    if (!tree.contains(path)) text += "  missing " + path + ": " + entry + "\n";
  }
  return text;
}

TEST(ApplyCrashConsistency, RecoveryAfterACrashAtAnyOsCallGivesTheTreeBeforeOrAfter) {
  TempDir scratch;
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const Claim claim = make_bundle(scratch.path(), "a.zip", kBundleOverUserFile);
  const std::vector<CrashScenario> scenarios = {
      {"install over user files", OperationKind::install, true, std::nullopt, false},
      {"restore", OperationKind::restore, false, "slot-000000000001", true},
      {"remove", OperationKind::remove, false, std::nullopt, true},
  };
  for (const CrashScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + saved + "'"), 0);
    make_dir(target);
    write_file(target + "/skills/user/x.md", "mine\n", 0600);
    write_file(target + "/settings.json", R"({"user":1})");
    write_file(target + "/notes.txt", "not owned\n");
    if (scenario.installed_first) {
      const auto install =
          plan_in_process(target, OperationKind::install, claim, std::nullopt, scratch / "install.json", 1);
      ASSERT_TRUE(apply_verified(apply_in_process(target, install, claim)));
    }
    const std::optional<Claim> named = scenario.bundle ? std::optional<Claim>(claim) : std::nullopt;
    const auto plan = plan_in_process(target, scenario.operation, named, scenario.backup_ref, scratch / "plan.json", 2);
    ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
    const auto before = tree_of(target);
    testing::CallTrace trace;
    ASSERT_EQ(apply_in_process_child(target, plan, named, std::nullopt), kCompleted);
    const std::vector<os::TracedCall> clean_calls = trace.stop();
    const auto after = tree_of(target);
    ASSERT_NE(before, after);

    int crashes = 0;
    for (const std::uint64_t nth : testing::crash_points(clean_calls, 37)) {
      SCOPED_TRACE("crash at OS call " + std::to_string(nth));
      ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
      const int status = apply_in_process_child(target, plan, named, nth);
      if (status == kCompleted) break;
      ASSERT_EQ(status, kFaultExit);
      ++crashes;
      const auto recovered = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
      ASSERT_TRUE(apply_verified(recovered))
          << (recovered ? json::to_compact_json(*recovered) : recovered.error().message);
      const auto tree = tree_of(target);
      EXPECT_TRUE(tree == before || tree == after) << "against before:\n"
                                                   << differences(tree, before) << "against after:\n"
                                                   << differences(tree, after);
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
      const auto next =
          plan_in_process(target, OperationKind::backup, std::nullopt, std::nullopt, scratch / "next.json", 3);
      const auto applied = apply_in_process(target, next, std::nullopt);
      EXPECT_TRUE(apply_verified(applied)) << (applied ? json::to_compact_json(*applied) : applied.error().message);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(crashes, 0);
  }
}

// Where a native apply is stopped: as soon as its journal is out, once its
// effect has recorded the settings members it merges (the ledger goes
// before the file), or once it has changed the target's files.
enum class NativeStop { journal_published, fields_recorded, effect_begun };

struct NativeUserEdit {
  std::string path;
  std::string bytes;
  unsigned mode;
};

struct NativeRecoveryRow {
  std::string name;
  TargetScope scope;  // a project's surface spares paths beneath its own root
  NativeStop stop;
  // What the person writes into the native surface after the stop; a path
  // the target lacked is a file they add.
  std::vector<NativeUserEdit> edits;
};

// The entries of a tree that lie in the scope's native surface.
std::map<std::string, std::string> native_part_of(const std::map<std::string, std::string>& tree, TargetScope scope) {
  const NativeSurface surface = native_surface_of(scope);
  const auto under = [](const std::string& path, const std::vector<std::string>& names) {
    return std::ranges::any_of(names,
                               [&](const std::string& name) { return path == name || path.starts_with(name + "/"); });
  };
  std::map<std::string, std::string> part;
  for (const auto& [path, entry] : tree) {
    if (under(path, surface.roots) && !under(path, surface.excluded)) part.emplace(path, entry);
  }
  return part;
}

// A regular file's entry as tree_of writes it.
std::string native_file_entry(const NativeUserEdit& edit) {
  std::ostringstream entry;
  entry << std::oct << edit.mode << " file " << edit.bytes;
  return entry.str();
}

TEST(ApplyCrashConsistency, RecoveryOfAStoppedNativeApplyKeepsThePersonsEditsInANewSlot) {
  MemoryTempDir in_memory;
  TempDir scratch;
  const std::string target = scratch / "target";
  const std::string saved = scratch / "saved";
  const std::string journal = target + "/" + kStateDir + "/journal.json";
  const std::string ledger = target + "/" + kStateDir + "/written-fields.json";
  const Claim global_claim = make_bundle(scratch.path(), "a.zip", kBundleOverUserFile);
  const Claim project_claim = make_bundle(
      scratch.path(), "project.zip",
      R"({"scope":"project","files":[{"path":"VEXLOR.md","data":"# Project\n","owner":"instruction.project"}]})");
  const std::vector<NativeRecoveryRow> rows = {
      {"stopped as soon as the journal is out; a file edited, one added in a new directory", TargetScope::none,
       NativeStop::journal_published,
       {{"settings.json", "{\"user\":2}", 0644}, {"hooks/check.sh", "#!/bin/sh\nexit 0\n", 0700}}},
      {"stopped once the effect recorded its settings members; the settings edited, an agent added",
       TargetScope::none, NativeStop::fields_recorded,
       {{"settings.json", "{\"user\":3,\"mine\":true}", 0600}, {"agents/new.md", "my new agent\n", 0644}}},
      {"stopped once the effect changed the target; the instruction file edited, a rule added", TargetScope::none,
       NativeStop::effect_begun,
       {{"VEXLOR.md", "# mine, edited after the stop\n", 0600}, {"rules/new.md", "a new rule\n", 0644}}},
      {"project, stopped once the effect changed the target; its settings edited, a server list added",
       TargetScope::project, NativeStop::effect_begun,
       {{".vexlor/settings.json", "{\"project\":2}", 0644}, {".mcp.json", "{\"servers\":{}}", 0600}}},
  };
  for (const NativeRecoveryRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + saved + "'"), 0);
    make_dir(target);
    write_file(target + "/VEXLOR.md", "# mine\n");
    write_file(target + "/notes.txt", "not owned\n");
    if (row.scope == TargetScope::project) {
      write_file(target + "/.vexlor/settings.json", R"({"project":1})");
      write_file(target + "/.vexlor/projects/p.json", "{}", 0600);  // spared by the surface
    } else {
      write_file(target + "/skills/user/x.md", "mine\n", 0600);
      write_file(target + "/settings.json", R"({"user":1})");
      write_file(target + "/rules/mine.md", "my rule\n", 0600);
      make_dir(target + "/rules", 0700);
    }
    const Claim& claim = row.scope == TargetScope::project ? project_claim : global_claim;
    const auto plan = plan_in_process(target, OperationKind::install, claim, std::nullopt, scratch / "plan.json", 1,
                                      "complete_native", row.scope);
    ASSERT_FALSE(plan.digest.empty());
    ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
    ASSERT_FALSE(fs::exists(ledger));
    const auto before = tree_of(target);

    // The first rename whose fault leaves the apply stopped where the row
    // asks: every file the apply publishes is renamed into place, so the
    // renames step through its work far faster than every OS call would.
    std::uint64_t nth = 1;
    for (;; ++nth) {
      ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
      const int status = apply_in_process_child(target, plan, claim, nth, os::Call::rename);
      ASSERT_EQ(status, kFaultExit) << "the apply was not stopped at rename " << nth;
      if (!fs::exists(journal)) continue;
      if (row.stop == NativeStop::fields_recorded && !fs::exists(ledger)) continue;
      if (row.stop == NativeStop::effect_begun && tree_of(target) == before) continue;
      break;
    }
    SCOPED_TRACE("stopped at rename " + std::to_string(nth));
    const auto published = json::parse_json(read_text(journal));
    ASSERT_TRUE(published.has_value());
    const std::string stopped_slot = text_member(*published, "backup_ref");
    ASSERT_NE(stopped_slot, "<absent>");

    for (const NativeUserEdit& edit : row.edits) write_file(target + "/" + edit.path, edit.bytes, edit.mode);
    const auto edited = tree_of(target);
    const auto recovered = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
    ASSERT_TRUE(apply_verified(recovered))
        << (recovered ? json::to_compact_json(*recovered) : recovered.error().message);
    EXPECT_EQ(text_member(*recovered, "restored_from"), stopped_slot);
    const std::string captured = text_member(*recovered, "backup_ref");
    ASSERT_NE(captured, "<absent>");
    EXPECT_NE(captured, stopped_slot);
    const auto recovered_tree = tree_of(target);
    EXPECT_EQ(recovered_tree, before) << differences(recovered_tree, before);
    EXPECT_FALSE(fs::exists(journal));
    // No members were recorded before the apply, and none of the apply's
    // stay recorded once its settings are back.
    EXPECT_FALSE(fs::exists(ledger)) << read_text(ledger);

    // The new slot, restored, gives back the surface as the person left it.
    const auto restore =
        plan_in_process(target, OperationKind::restore, std::nullopt, captured, scratch / "restore.json", 2,
                        std::nullopt, row.scope);
    const auto restored = apply_in_process(target, restore, std::nullopt);
    ASSERT_TRUE(apply_verified(restored)) << (restored ? json::to_compact_json(*restored) : restored.error().message);
    const auto back = tree_of(target);
    for (const NativeUserEdit& edit : row.edits) {
      const auto found = back.find(edit.path);
      ASSERT_TRUE(found != back.end()) << edit.path << " is not in the restored target";
      EXPECT_EQ(found->second, native_file_entry(edit)) << edit.path;
    }
    const auto surface_back = native_part_of(back, row.scope);
    const auto surface_edited = native_part_of(edited, row.scope);
    EXPECT_EQ(surface_back, surface_edited) << differences(surface_back, surface_edited);
  }
}

}  // namespace
}  // namespace vss
