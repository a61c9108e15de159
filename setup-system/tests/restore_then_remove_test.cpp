// A restore through the built program, then remove (and reset) on the same
// target: the restore puts back what its slot held, the person's own files
// among it, and records as written only what the provider had written when
// the slot was captured. So a later remove takes every file and key a setup
// wrote and leaves every file and key the person had before any install.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "maintenance_fixture.hpp"
#include "setup_core/json/writer.hpp"
#include "support/slot_name.hpp"
#include "support/target_files.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using apply_testing::bundle_options;
using apply_testing::Claim;
using apply_testing::make_bundle;
using apply_testing::plan_arguments;
using apply_testing::reply_of;
using apply_testing::text_member;
using apply_testing::tree_of;
using apply_testing::with;
using namespace maintenance_testing;
using testing_support::slot_name;

using Tree = std::map<std::string, std::string>;

enum class Surface { maintenance, protocol };
enum class CommandScope { global, project };

// One command. A maintenance command takes the catalog setup named in
// `setup`; a protocol operation is planned and applied, with the bundle of
// that recipe name when there is one.
struct SetupCommand {
  Surface surface;
  std::string operation;
  std::string setup;
  std::vector<std::string> options;  // plan options (protocol) or trailing words (maintenance)
};

SetupCommand maintenance(std::string word, std::string setup = "", std::vector<std::string> options = {}) {
  return {Surface::maintenance, std::move(word), std::move(setup), std::move(options)};
}

SetupCommand protocol(std::string operation, std::string bundle = "", std::vector<std::string> options = {}) {
  return {Surface::protocol, std::move(operation), std::move(bundle), std::move(options)};
}

const std::vector<std::string> kNative = {"--capture-mode", "complete_native"};

// The bundles, as the catalog's two setups: A writes the instruction file, a
// skill and the settings member "model"; B another instruction file, an
// agent and the member "theme". The project bundles write the instruction
// file alone.
const std::map<std::string, std::string> kRecipes = {
    {"A",
     R"({"files":[{"path":"VEXLOR.md","data":"# A\n","owner":"skill.a"},)"
     R"({"path":"skills/a/SKILL.md","data":"skill a\n","owner":"skill.a"},)"
     R"({"path":"settings.json","data":"{\"model\":\"m\"}","owner":"skill.a"}]})"},
    {"B",
     R"({"files":[{"path":"VEXLOR.md","data":"# B\n","owner":"skill.b"},)"
     R"({"path":"agents/b.md","data":"agent b\n","owner":"skill.b"},)"
     R"({"path":"settings.json","data":"{\"theme\":\"t\"}","owner":"skill.b"}]})"},
    {"project A", R"({"scope":"project","files":[{"path":"VEXLOR.md","data":"# Project A\n","owner":"i.a"}]})"},
    {"project B", R"({"scope":"project","files":[{"path":"VEXLOR.md","data":"# Project B\n","owner":"i.b"}]})"},
};

const Claim& bundle_named(const std::string& name) {
  static testing::TempDir directory;
  static std::map<std::string, Claim> made;
  auto found = made.find(name);
  if (found == made.end()) {
    found = made.emplace(name, make_bundle(directory.path(), "bundle-" + std::to_string(made.size()) + ".zip",
                                           kRecipes.at(name)))
                .first;
  }
  return found->second;
}

// What the person had before any install: their settings, their own
// instruction file, and files of their own in the namespaces a setup writes
// into and beside them.
void add_own_files(const std::string& target, CommandScope scope) {
  if (scope == CommandScope::project) {
    testing::write_file(target + "/VEXLOR.md", "# mine\n");
    testing::write_file(target + "/.vexlor/settings.json", R"({"user":1})");
    testing::write_file(target + "/notes.txt", "not owned\n");
    return;
  }
  testing::write_file(target + "/settings.json", R"({"user":1,"env":{"A":"b"}})");
  testing::write_file(target + "/VEXLOR.md", "# mine\n");
  testing::write_file(target + "/agents/mine.md", "my agent\n");
  testing::write_file(target + "/commands/mine.md", "my command\n");
  testing::write_file(target + "/skills/my-skill/SKILL.md", "my skill\n");
  testing::write_file(target + "/notes.txt", "not owned\n");
}

struct CommandOutcome {
  testing_support::ProgramRun run;
  json::Value reply;  // a protocol apply's reply
  json::Value plan;   // a protocol apply's plan
};

// Runs one command on the target; `n` numbers the protocol's operation ids.
CommandOutcome run_command(const std::string& target, CommandScope scope, const SetupCommand& command,
                           const std::string& catalog, const std::string& work, int n) {
  CommandOutcome outcome;
  if (command.surface == Surface::maintenance) {
    std::vector<std::string> args{command.operation};
    if (!command.setup.empty()) args.push_back(command.setup);
    args.insert(args.end(), {"--target", target});
    args.insert(args.end(), command.options.begin(), command.options.end());
    outcome.run = run_with_catalog(args, catalog);
    return outcome;
  }
  std::vector<std::string> options = command.options;
  if (scope == CommandScope::project) options.insert(options.end(), {"--target-scope", "project"});
  std::vector<std::string> bundle;
  if (!command.setup.empty()) bundle = bundle_options(bundle_named(command.setup));
  char id[64];
  std::snprintf(id, sizeof id, "operation_%024d", n);
  const auto plan_run = testing_support::run_program(
      plan_arguments(target, command.operation, with(options, bundle), "2099-01-01T00:00:00.000Z", id));
  const json::Value planned = reply_of(plan_run);
  if (!planned.is_object() || planned.get("plan") == nullptr) {
    outcome.run = plan_run;
    outcome.reply = planned;
    return outcome;
  }
  apply_testing::Plan plan{*planned.get("plan"), text_member(planned, "plan_digest"),
                           work + "/plan-" + std::to_string(n) + ".json"};
  std::ofstream(plan.file, std::ios::binary) << json::to_compact_json(plan.plan);
  outcome.plan = plan.plan;
  outcome.run = testing_support::run_program(apply_testing::apply_arguments(target, plan, bundle));
  outcome.reply = reply_of(outcome.run);
  return outcome;
}

bool succeeded(const CommandOutcome& outcome) {
  return outcome.run.status == 0 && text_member(outcome.reply, "state") != "refused";
}

struct Row {
  std::string name;
  CommandScope scope;
  std::vector<SetupCommand> before;  // the changes before the restore
  SetupCommand restore;
  SetupCommand remove;
  // The provider state's written paths once the restore is done.
  std::vector<std::string> restored_written;
  // Whether the person's own instruction file is still theirs when the
  // restored setup goes: an install writes that file whole, so after a
  // restore to the state between two installs its bytes live only in the
  // first slot.
  bool own_instruction_kept;
  // A reset right after the restore: a target whose record names nothing
  // written holds nothing a reset may empty.
  bool reset_refused_after_restore = false;
};

TEST(RestoreThenRemove, TakesTheSetupsFilesAndKeysAndLeavesThePersonsOwn) {
  testing::TempDir catalog_dir;
  const std::string catalog = catalog_dir / "catalog";
  make_small_catalog(catalog);
  const std::vector<std::string> alpha_paths = {"VEXLOR.md", "settings.json", "skills/a/SKILL.md"};
  const std::vector<std::string> instruction = {"VEXLOR.md"};
  const auto restore_slot = [](Surface surface, int n) {
    return surface == Surface::maintenance ? maintenance("restore", "", {"--backup", slot_name(n)})
                                           : protocol("restore", "", {"--backup-ref", slot_name(n)});
  };
  const SetupCommand maintenance_remove = maintenance("remove");
  const SetupCommand protocol_remove = protocol("remove");
  const std::vector<Row> rows = {
      {"global, maintenance restore of the slot captured before the install", CommandScope::global,
       {maintenance("install", "alpha")}, restore_slot(Surface::maintenance, 1), maintenance_remove, {}, true},
      {"global, maintenance restore of the slot captured before a select", CommandScope::global,
       {maintenance("install", "alpha"), maintenance("select", "beta")}, restore_slot(Surface::maintenance, 2),
       maintenance_remove, alpha_paths, false},
      {"global, protocol restore of the slot captured before the install", CommandScope::global,
       {protocol("install", "A")}, restore_slot(Surface::protocol, 1), protocol_remove, {}, true, true},
      {"global, protocol restore of the slot captured before a replace", CommandScope::global,
       {protocol("install", "A"), protocol("replace", "B")}, restore_slot(Surface::protocol, 2), protocol_remove,
       alpha_paths, false},
      {"global, protocol restore of a native slot captured before the install", CommandScope::global,
       {protocol("install", "A", kNative)}, restore_slot(Surface::protocol, 1), protocol_remove, {}, true, true},
      {"global, protocol restore of a native slot captured before a replace", CommandScope::global,
       {protocol("install", "A"), protocol("replace", "B", kNative)}, restore_slot(Surface::protocol, 2),
       protocol_remove, alpha_paths, false},
      {"global, maintenance restore of a native slot captured before the install", CommandScope::global,
       {protocol("install", "A", kNative)}, restore_slot(Surface::maintenance, 1), maintenance_remove, {}, true},
      {"global, maintenance restore after a protocol install, then a protocol remove", CommandScope::global,
       {protocol("install", "A")}, restore_slot(Surface::maintenance, 1), protocol_remove, {}, true, true},
      {"project, protocol restore of the slot captured before the install", CommandScope::project,
       {protocol("install", "project A")}, restore_slot(Surface::protocol, 1), protocol_remove, {}, true, true},
      {"project, protocol restore of the slot captured before a replace", CommandScope::project,
       {protocol("install", "project A"), protocol("replace", "project B")}, restore_slot(Surface::protocol, 2),
       protocol_remove, instruction, false},
      {"project, protocol restore of a native slot captured before the install", CommandScope::project,
       {protocol("install", "project A", kNative)}, restore_slot(Surface::protocol, 1), protocol_remove, {}, true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir scratch;
    const std::string target = fs::canonical(scratch.path()).string() + "/target";
    const std::string work = scratch / "work";
    testing::make_dir(target);
    testing::make_dir(work);
    add_own_files(target, row.scope);
    const Tree own = files_of(target);
    int n = 0;
    const auto run = [&](const SetupCommand& command, const std::string& what) {
      const CommandOutcome outcome = run_command(target, row.scope, command, catalog, work, ++n);
      EXPECT_TRUE(succeeded(outcome)) << what << ": " << outcome.run.out << outcome.run.err;
      return outcome;
    };
    bool prepared = true;
    for (const SetupCommand& command : row.before) {
      prepared = prepared && succeeded(run(command, command.operation));
    }
    if (!prepared) continue;

    const CommandOutcome restored = run(row.restore, "restore");
    EXPECT_EQ(text_list(provider_state(target), "written_paths"), row.restored_written);
    if (row.restore.surface == Surface::protocol) {
      // The plan names the digest the restore then measures.
      EXPECT_EQ(text_member(restored.reply, "target_identity_digest"),
                text_member(restored.plan, "restore_target_digest"));
    }
    if (row.own_instruction_kept) {
      EXPECT_EQ(files_of(target), own);
    }

    if (row.reset_refused_after_restore) {
      const Tree before_reset = files_of(target);
      const CommandOutcome reset = run_command(target, row.scope, protocol("reset"), catalog, work, ++n);
      EXPECT_EQ(text_member(reset.reply, "state"), "refused") << reset.run.out << reset.run.err;
      EXPECT_NE(text_member(reset.reply, "detail").find("holds no record of this provider writing here"),
                std::string::npos)
          << reset.run.out;
      EXPECT_EQ(files_of(target), before_reset);
    }

    run(row.remove, "remove");
    Tree expected = own;
    if (!row.own_instruction_kept) expected.erase("VEXLOR.md");
    EXPECT_EQ(files_of(target), expected);
    EXPECT_EQ(text_list(provider_state(target), "written_paths"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vss
