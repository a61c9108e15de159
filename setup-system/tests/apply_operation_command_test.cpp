// apply-operation and recover-operation through the program, on fresh
// targets: every configuration operation after an install, with the reply,
// the bytes and modes of the target, the provider state, the slot layout and
// the journal checked after each apply; then the refusals that matter.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apply_fixture.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"
#include "support/python_script.hpp"
#include "support/slot_name.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using testing::make_dir;
using testing::mode_of;
using testing::TempDir;
using testing::write_file;
using testing_support::ProgramRun;
using testing_support::run_program;
using testing_support::slot_name;

using Tree = std::map<std::string, std::string>;

// The entry format tree_of produces for a regular file: octal permission bits, "file", then the
// bytes. The mode is the octal text as tree_of prints it, so a file made with 0755 (bundle mode
// 493) is written "755".
std::string file_entry(const std::string& bytes, const std::string& mode = "644") { return mode + " file " + bytes; }
// Every directory the expected trees name, made by the fixture or by an apply, is expected with
// permission bits 0755.
const std::string kDir = "755 dir";

// Zero-pads n to 24 digits, so 7 gives "operation_000000000000000000000007". That is 34
// characters, the same shape as kOperationId. Each step gets its own id, which the lock file and
// the provider state must then name.
std::string operation_id(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "operation_%024d", n);
  return id;
}

// A scratch target and a work directory for its bundles and plans.
struct Scratch {
  TempDir dir;
  std::string target = dir / "target";
  std::string work = dir / "work";
  Scratch() {
    make_dir(target);
    make_dir(work);
  }
  // A path inside the target's state directory; an empty name gives the directory itself. For
  // example, state("journal.json") is target + "/.vexlor-setup-system/journal.json".
  [[nodiscard]] std::string state(const std::string& name = "") const {
    return target + "/" + kStateDir + (name.empty() ? "" : "/" + name);
  }
};

// The global bundles: A as installed, B as its replacement (drops
// commands/run.sh and the "theme" member, adds a skill and "model").
const std::string kBundleA =
    R"({"files":[{"path":"commands/run.sh","data":"#!/bin/sh\necho run\n","mode":493,"owner":"skill.alpha"},)"
    R"({"path":"skills/alpha/SKILL.md","data":"# Alpha\n","owner":"skill.alpha"},)"
    R"({"path":"settings.json","data":"{\"theme\":\"dark\"}","owner":"skill.alpha"}]})";
// Both bundles own settings.json, so replacing A with B swaps the merged member "theme" for
// "model" and leaves the user's "user" member alone.
const std::string kBundleB =
    R"({"files":[{"path":"skills/alpha/SKILL.md","data":"# Alpha 2\n","owner":"skill.alpha"},)"
    R"({"path":"skills/beta/SKILL.md","data":"# Beta\n","owner":"skill.alpha"},)"
    R"({"path":"settings.json","data":"{\"model\":\"m\"}","owner":"skill.alpha"}]})";
// A project-scope bundle that declares no files; the project scenarios still expect the install to
// write VEXLOR.md.
const std::string kBundleProject = R"({"scope":"project"})";

// What a global target holds before the install: user files inside and
// outside the owned namespaces, and a harness-private entry.
void seed_user_files(const std::string& target) {
  // Under skills but not under skills/alpha: a user file inside an owned namespace that only a
  // reset removes.
  write_file(target + "/skills/user/x.md", "mine\n");
  // Owned by the bundle too, so the install merges into it rather than replacing it.
  write_file(target + "/settings.json", R"({"user":1})");
  write_file(target + "/notes.txt", "not owned\n");
  // Outside every owned namespace; even the reset scenario expects it to stay.
  write_file(target + "/projects/keep.json", "{}");
}

// tree_of records every directory as well as every file, so the parent directories write_file made
// are listed with the files.
Tree user_tree() {
  return {{"skills", kDir},
          {"skills/user", kDir},
          {"skills/user/x.md", file_entry("mine\n")},
          {"settings.json", file_entry(R"({"user":1})")},
          {"notes.txt", file_entry("not owned\n")},
          {"projects", kDir},
          {"projects/keep.json", file_entry("{}")}};
}

// Entries of over win where both trees name a path; base is taken by value so callers' trees are
// not changed.
Tree merged(Tree base, const Tree& over) {
  for (const auto& [path, entry] : over) base[path] = entry;
  return base;
}

// settings.json is merged, not overwritten: the user's {"user":1} keeps its member and the bundle
// adds "theme", giving {"user":1,"theme":"dark"}.
Tree installed_tree() {
  return merged(user_tree(), {{"commands", kDir},
                              {"commands/run.sh", file_entry("#!/bin/sh\necho run\n", "755")},
                              {"skills/alpha", kDir},
                              {"skills/alpha/SKILL.md", file_entry("# Alpha\n")},
                              {"settings.json", file_entry(R"({"user":1,"theme":"dark"})")}});
}

// The user's tree after the installed files were taken back out.
Tree emptied_tree() { return merged(user_tree(), {{"commands", kDir}, {"skills/alpha", kDir}}); }

// One plan and apply through the program.
struct Step {
  // The plan-operation name, such as "install" or "patch_instruction_region".
  std::string operation;
  std::vector<std::string> plan_options;  // besides the common ones
  // Empty means no bundle options go to either the plan or the apply.
  std::string bundle;                     // a bundle recipe, or empty
};

// The plan as planned, the apply run, and the reply parsed from its output (null when the output
// is not one JSON value).
struct AppliedRun {
  Plan plan;
  ProgramRun run;
  json::Value reply;
};

// Each recipe is made once per run: the maker is slow, and a claim may name
// a bundle at any path.
const Claim& bundle_for(const std::string& recipe) {
  // Static, so bundles outlive each test and are shared by every test in the process; the map is
  // keyed by the recipe text.
  static TempDir directory;
  static std::map<std::string, Claim> made;
  auto found = made.find(recipe);
  if (found == made.end()) {
    // Names come from the map's size at the time, so the first recipe made is "bundle-0.zip", the
    // second "bundle-1.zip", and no two collide.
    const std::string name = "bundle-" + std::to_string(made.size()) + ".zip";
    found = made.emplace(recipe, make_bundle(directory.path(), name, recipe)).first;
  }
  return found->second;
}

// n numbers the step: it picks the operation id and the plan file name. The same bundle options go
// to both plan and apply, because the apply refuses a bundle that differs from the one the plan
// was approved for.
AppliedRun plan_and_apply(const Scratch& scratch, const Step& step, int n) {
  std::vector<std::string> bundle;
  if (!step.bundle.empty()) bundle = bundle_options(bundle_for(step.bundle));
  AppliedRun applied;
  applied.plan = plan_operation(plan_arguments(scratch.target, step.operation, with(step.plan_options, bundle),
                                               "2099-01-01T00:00:00.000Z", operation_id(n)),
                                scratch.work + "/plan-" + std::to_string(n) + ".json");
  applied.run = run_program(apply_arguments(scratch.target, applied.plan, bundle));
  applied.reply = reply_of(applied.run);
  return applied;
}

// Checks what every verified apply leaves: the reply, the lock annotation,
// the provider state, the slots 1..n and no journal.
void expect_verified(const Scratch& scratch, const Step& step, const AppliedRun& applied, int n) {
  // SCOPED_TRACE labels every failure below with the step, for example "backup #2".
  SCOPED_TRACE(step.operation + " #" + std::to_string(n));
  ASSERT_EQ(applied.run.status, 0) << applied.run.err;
  const json::Value& reply = applied.reply;
  // The first 20 characters of the compact reply are exactly {"state":"verified",, so this also
  // requires "state" to be the reply's first member.
  EXPECT_EQ(json::to_compact_json(reply).substr(0, 20), R"({"state":"verified",)");
  EXPECT_EQ(text_member(reply, "operation"), step.operation);
  EXPECT_EQ(text_member(reply, "plan_digest"), applied.plan.digest);
  EXPECT_EQ(text_member(reply, "expected_target_digest"), text_member(applied.plan.plan, "expected_target_digest"));
  // Every verified apply, backup and restore included, takes a new slot; the nth step's slot is
  // slot_name(n).
  EXPECT_EQ(text_member(reply, "backup_ref"), slot_name(n));
  // The lock file stays after the apply and names the operation that last held it.
  EXPECT_EQ(read_text(scratch.state("target.lock")), "vexlor-setup-system " + operation_id(n));
  EXPECT_EQ(mode_of(scratch.state("target.lock")), 0600);
  EXPECT_EQ(mode_of(scratch.state()), 0700);
  EXPECT_FALSE(fs::exists(scratch.state("journal.json")));

  // The provider state lies at the target's root, outside the state directory, so tree_of sees it
  // too; the scenarios erase it from their trees and check it here instead.
  auto state = json::parse_json(read_text(scratch.target + "/KELVO-VEXLOR-PROVIDER.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(text_member(*state, "operation_id"), operation_id(n));
  EXPECT_EQ(text_member(*state, "provider_plan_digest"), applied.plan.digest);
  EXPECT_EQ(text_member(*state, "backup_ref"), slot_name(n));
  EXPECT_EQ(text_member(*state, "target_identity_digest"), text_member(reply, "target_identity_digest"));
  EXPECT_EQ(text_member(*state, "canonical_target"), scratch.target);

  // list_names sorts, so the exact list 1..n both requires slot names to sort in step order and
  // forbids any other entry in backups.
  std::vector<std::string> slots;
  for (int i = 1; i <= n; ++i) slots.push_back(slot_name(i));
  EXPECT_EQ(list_names(scratch.state("backups")), slots);
  for (const std::string& slot : slots) {
    const std::string path = scratch.state("backups/" + slot);
    EXPECT_TRUE(fs::is_directory(path + "/payload")) << slot;
    EXPECT_TRUE(fs::is_regular_file(path + "/slot.json")) << slot;
  }
}

// Empty when the provider state is missing or not an object; the order is the file's own, which
// the scenarios give sorted.
std::vector<std::string> written_paths(const Scratch& scratch) {
  std::vector<std::string> paths;
  auto state = json::parse_json(read_text(scratch.target + "/KELVO-VEXLOR-PROVIDER.json"));
  if (!state || !state->is_object()) return paths;
  for (const json::Value& path : state->get("written_paths")->as_array()) paths.push_back(path.as_string());
  return paths;
}

// An instruction section between the begin and end markers, with no front matter.
const std::string kSection = ":::begin-zotrel\nBe brief.\n:::end-zotrel\n";

// One row of the table below; every row starts from the install step, which the loop adds.
struct Scenario {
  std::string name;
  bool project = false;
  std::vector<Step> steps;  // after the install
  // The tree expected at the end; given the plan of the last step.
  std::function<Tree(const Plan& last)> expected;
  std::vector<std::string> written;  // the provider state's written_paths at the end
};

// For each scenario: a fresh target, the install as step 1, then the listed steps. Each step must
// verify. The final tree, less the provider state and .vexlor, must then match the expected one,
// and written_paths the listed ones.
TEST(ApplyOperationCommand, EveryOperationAfterAnInstallLeavesTheTargetItsPlanDescribes) {
  const Step install{"install", {}, kBundleA};
  const Step project_install{"install", {"--target-scope", "project"}, kBundleProject};
  // Sorted as the provider state records them.
  const std::vector<std::string> installed_paths = {"commands/run.sh", "settings.json", "skills/alpha/SKILL.md"};
  const auto instruction_text = [](const Plan& plan) { return text_member(plan.plan, "instruction_text"); };
  const std::vector<Scenario> scenarios = {
      {"install", false, {}, [](const Plan&) { return installed_tree(); }, installed_paths},
      {"backup", false, {{"backup", {}, ""}}, [](const Plan&) { return installed_tree(); }, installed_paths},
      // Slot 1 holds what the install was about to overwrite. Taking files
      // back leaves the directories the install made, empty; the settings
      // put back are the user's own, and nothing counts as written.
      {"restore", false, {{"restore", {"--backup-ref", slot_name(1)}, ""}}, [](const Plan&) { return emptied_tree(); },
       {}},
      // The replace withdraws what B no longer declares: run.sh, "theme".
      {"replace",
       false,
       {{"replace", {}, kBundleB}},
       [](const Plan&) {
         // commands stays as an empty directory once run.sh is withdrawn, and settings.json keeps
         // the user's member beside B's.
         Tree tree = merged(user_tree(), {{"commands", kDir},
                                          {"skills/alpha", kDir},
                                          {"skills/alpha/SKILL.md", file_entry("# Alpha 2\n")},
                                          {"skills/beta", kDir},
                                          {"skills/beta/SKILL.md", file_entry("# Beta\n")},
                                          {"settings.json", file_entry(R"({"user":1,"model":"m"})")}});
         return tree;
       },
       {"settings.json", "skills/alpha/SKILL.md", "skills/beta/SKILL.md"}},
      {"remove", false, {{"remove", {}, ""}}, [](const Plan&) { return emptied_tree(); }, {}},
      // A reset empties the ten namespaces, whoever wrote into them.
      {"reset",
       false,
       {{"reset", {}, ""}},
       [](const Plan&) {
         // Only what lies outside the owned namespaces stays: skills/user/x.md and the user's
         // settings.json go with the rest.
         return Tree{{"notes.txt", file_entry("not owned\n")}, {"projects", kDir}, {"projects/keep.json", file_entry("{}")}};
       },
       {}},
      {"patch",
       false,
       {{"patch_instruction_region", {"--instruction-section", kSection}, ""}},
       [&](const Plan& last) { return merged(installed_tree(), {{"VEXLOR.md", file_entry(instruction_text(last))}}); },
       installed_paths},
      {"patch then detach",
       false,
       {{"patch_instruction_region", {"--instruction-section", kSection}, ""}, {"detach_instruction_region", {}, ""}},
       [&](const Plan& last) {
         // After the detach, VEXLOR.md holds the detach plan's instruction_text. An empty text
         // means no file; the target had none before the patch.
         Tree tree = installed_tree();
         if (!instruction_text(last).empty()) tree["VEXLOR.md"] = file_entry(instruction_text(last));
         return tree;
       },
       installed_paths},
      {"project install",
       true,
       {},
       [](const Plan&) { return Tree{{"notes.txt", file_entry("not owned\n")}, {"VEXLOR.md", file_entry("# Project rules\n")}}; },
       {"VEXLOR.md"}},
      {"project remove",
       true,
       {{"remove", {"--target-scope", "project"}, ""}},
       [](const Plan&) { return Tree{{"notes.txt", file_entry("not owned\n")}}; },
       {}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Scratch scratch;
    // A project target gets an empty .vexlor directory; the loop erases .vexlor from the final
    // tree, so its contents are checked only through written_paths.
    if (scenario.project) {
      write_file(scratch.target + "/notes.txt", "not owned\n");
      make_dir(scratch.target + "/.vexlor");
    } else {
      seed_user_files(scratch.target);
    }
    // The install always runs first, so it holds slot 1 and operation id 1, and the listed steps
    // follow from n = 2.
    std::vector<Step> steps = {scenario.project ? project_install : install};
    steps.insert(steps.end(), scenario.steps.begin(), scenario.steps.end());
    Plan last;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      const AppliedRun applied = plan_and_apply(scratch, steps[i], n);
      expect_verified(scratch, steps[i], applied, n);
      last = applied.plan;
    }
    Tree tree = tree_of(scratch.target);
    // The provider state's ids and digests change with every run, so expect_verified checked them
    // and the tree comparison leaves the file out.
    tree.erase("KELVO-VEXLOR-PROVIDER.json");
    tree.erase(".vexlor");
    EXPECT_EQ(tree, scenario.expected(last));
    EXPECT_EQ(written_paths(scratch), scenario.written);
  }
}


// A target with the user's files and bundle A installed (slot 1).
void install_bundle_a(const Scratch& scratch) {
  // Step 1 with its full checks, so every test that calls this plans its own steps from n = 2.
  seed_user_files(scratch.target);
  const Step install{"install", {}, kBundleA};
  expect_verified(scratch, install, plan_and_apply(scratch, install, 1), 1);
}

// The user's VEXLOR.md through patch_instruction_region with a section that
// brings its own front matter, then detach_instruction_region: the file the
// user had comes back, and diff finds the target as its setup recorded it.
TEST(ApplyOperationCommand, PatchThenDetachGivesTheUsersInstructionFileBack) {
  // The section carries its own front matter ahead of the region markers; detaching must not leave
  // that front matter in the user's file.
  const std::string section = "---\ndescription: team\n---\n:::begin-zotrel\nBe brief.\n:::end-zotrel\n";
  // Front matter of the user's own, which must come back unchanged and not be merged with the
  // section's.
  const std::string user_front = "---\ndescription: my personal instructions\nalwaysApply: true\n---\n\n";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: absent
    std::optional<std::string> back;  // none: absent
  };
  // back is what VEXLOR.md must hold after the detach; none means the detach must leave no file.
  const Case cases[] = {
      {"absent file", std::nullopt, std::nullopt},
      {"user text without front matter", "# Rules\nUse tabs.\n", "# Rules\nUse tabs.\n"},
      {"user text with front matter", user_front + "# Rules\nUse tabs.\n", user_front + "# Rules\nUse tabs.\n"},
      {"carriage returns", "---\r\na: 1\r\n---\r\n\r\n# Rules\r\n", "---\r\na: 1\r\n---\r\n\r\n# Rules\r\n"},
      // An empty detached text removes the file, so an empty file does not
      // come back, though its bytes do.
      {"empty file", "", std::nullopt},
      // The patch replaced the old region, and the detach takes the region.
      {"region already there", "# Rules\n:::begin-zotrel\nold\n:::end-zotrel\n", "# Rules\n"},
  };
  const Step patch{"patch_instruction_region", {"--instruction-section", section}, ""};
  const Step detach{"detach_instruction_region", {}, ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    install_bundle_a(scratch);
    const std::string path = scratch.target + "/VEXLOR.md";
    // With no file given, the patch creates VEXLOR.md itself.
    if (c.file) write_file(path, *c.file);
    // Steps 2 and 3, because install_bundle_a used step 1.
    expect_verified(scratch, patch, plan_and_apply(scratch, patch, 2), 2);
    EXPECT_NE(read_text(path).find("Be brief."), std::string::npos);
    expect_verified(scratch, detach, plan_and_apply(scratch, detach, 3), 3);
    // Present exactly when the case expects bytes back; the empty-file case expects the file gone.
    EXPECT_EQ(fs::exists(path), c.back.has_value());
    if (c.back) {
      EXPECT_EQ(read_text(path), *c.back);
    }
    // After patch and detach, diff must report that the target matches its recorded setup, so the
    // detach also brought the provider's record up to date.
    const ProgramRun diff = run_program({"diff", "--target", scratch.target});
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(diff.out, "The target matches the setup recorded in it.\n");
  }
}

// Rewrites the plan file with one member changed and gives it the digest an
// independent computation finds for it.
void rewrite_plan(Plan& plan, const std::string& member, json::Value value) {
  // Overwrites the member if the plan has it, otherwise adds it, then writes the whole plan back
  // to the file the apply will read.
  json::Object& object = plan.plan.as_object();
  if (json::Value* found = object.find(member)) {
    *found = std::move(value);
  } else {
    object.insert(member, std::move(value));
  }
  const std::string text = json::to_compact_json(plan.plan);
  std::ofstream(plan.file, std::ios::binary) << text;
  // The digest comes from a separate Python computation over the exact bytes written, not from the
  // program, so it checks the program's digest rule too.
  const auto answer = testing::run_python_script("setup-system/tests/plan_digest.py", "", text);
  ASSERT_EQ(answer.exit_status, 0);
  // The script's first output line. Callers must also put it in the apply's --plan-digest;
  // otherwise the refusal would be digest_mismatch and not the reason being tested.
  plan.digest = answer.output.substr(0, answer.output.find('\n'));
}

// Edits the provider state at the target's root in place and writes it back compactly, so only the
// changed member differs in meaning.
void rewrite_state(const Scratch& scratch, const std::function<void(json::Object&)>& change) {
  const std::string path = scratch.target + "/KELVO-VEXLOR-PROVIDER.json";
  auto state = json::parse_json(read_text(path));
  ASSERT_TRUE(state.has_value());
  change(state->as_object());
  std::ofstream(path, std::ios::binary) << json::to_compact_json(*state);
}

// Replaces the value after every occurrence of option. An absent option, or one in the last
// position with no value after it, leaves the arguments as they were.
void set_option(std::vector<std::string>& arguments, const std::string& option, const std::string& value) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == option) arguments[i + 1] = value;
  }
}

// One refusal: the step is planned on a target with bundle A installed, then tamper breaks one
// thing the apply checks.
struct RefusalCase {
  std::string name;
  Step step;  // planned on the installed target
  // Changes the target, the plan or the apply's arguments after planning;
  // returns what undoes a change that outlives the apply (or nothing).
  std::function<std::function<void()>(const Scratch&, Plan&, std::vector<std::string>&)> tamper;
  std::string expected;  // the start of "{reason}: {detail}"
};

TEST(ApplyOperationCommand, RefusalsLeaveTheTargetSlotsAndJournalAsTheyWere) {
  using Arguments = std::vector<std::string>;
  // Most cases refuse a plain backup, which has no bundle and the fewest other reasons to be
  // refused.
  const Step backup{"backup", {}, ""};
  const std::vector<RefusalCase> cases = {
      {"expired", {"backup", {}, ""},
       [](const Scratch&, Plan& plan, Arguments& arguments) {
         // Only the expiry changes: the plan is rewritten and re-digested, and the new digest goes
         // into the arguments, so the plan is still the approved artifact.
         rewrite_plan(plan, "expires_at", json::Value("2020-01-01T00:00:00.000Z"));
         set_option(arguments, "--plan-digest", plan.digest);
         return std::function<void()>();
       },
       "stale: this plan expired before it was applied; no effect was made"},
      {"another digest", backup,
       [](const Scratch&, Plan&, Arguments& arguments) {
         // An all-zero digest that cannot be the plan's own, so only the digest check fails.
         set_option(arguments, "--plan-digest", "sha256:" + std::string(64, '0'));
         return std::function<void()>();
       },
       "digest_mismatch: the approved plan artifact has another digest; no effect was made"},
      {"lock held by another process", backup,
       [](const Scratch& scratch, Plan&, Arguments&) { return hold_lock_elsewhere(scratch.state("target.lock")); },
       "provider_unavailable: another process holds "},
      {"owned file changed since planning", backup,
       [](const Scratch& scratch, Plan&, Arguments&) {
         // Changes an owned file's bytes after planning, so the target measured under the lock
         // differs from the plan's precondition.
         write_file(scratch.target + "/skills/alpha/SKILL.md", "# Changed\n");
         return std::function<void()>();
       },
       "stale: the target changed after the lock was taken; no effect was made"},
      {"incomplete slot", backup,
       [](const Scratch& scratch, Plan&, Arguments&) {
         // A slot directory holding a payload but no slot.json counts as an incomplete capture.
         make_dir(scratch.state("backups/slot-000000000007/payload"));
         return std::function<void()>();
       },
       "recovery_required: backup slot "},
      {"transaction directory", backup,
       [](const Scratch& scratch, Plan&, Arguments&) {
         make_dir(scratch.state("transaction"));
         return std::function<void()>();
       },
       "recovery_required: a transaction directory remains at "},
      {"committed journal", backup,
       [](const Scratch& scratch, Plan&, Arguments&) {
         // A committed journal with made-up digests; its phase alone blocks the apply until
         // recovery runs.
         Journal journal;
         journal.phase = JournalPhase::committed;
         journal.operation_id = operation_id(1);
         journal.operation = "install";
         journal.plan_digest = "sha256:" + std::string(64, '1');
         journal.target_precondition_digest = "sha256:" + std::string(64, '2');
         journal.backup_ref = slot_name(1);
         EXPECT_TRUE(write_journal(journal, scratch.state()).has_value());
         return std::function<void()>();
       },
       "recovery_required: operation " + operation_id(1) + " is journaled as committed; run recovery before planning"},
      // The plan binds its bundle, target, build and release.
      {"another bundle named at apply", {"replace", {}, kBundleA},
       [](const Scratch&, Plan&, Arguments& arguments) {
         // Recipes are made once, so this is the same B bundle any other test used; every bundle
         // option is swapped so only the bundle's identity differs.
         const Claim& other = bundle_for(kBundleB);
         set_option(arguments, "--bundle", other.path);
         set_option(arguments, "--bundle-digest", other.bundle_digest);
         set_option(arguments, "--artifact-digest", other.artifact_digest);
         set_option(arguments, "--bundle-size", other.size);
         return std::function<void()>();
       },
       "stale: the bundle named at apply is not the bundle the plan was approved for; no effect was made"},
      {"a bundle named for a plan without one", backup,
       [](const Scratch&, Plan&, Arguments& arguments) {
         // The bundle options are appended, and the plan of a backup named no bundle.
         arguments = with(arguments, bundle_options(bundle_for(kBundleA)));
         return std::function<void()>();
       },
       "stale: a bundle was named at apply, and the plan was approved without one; no effect was made"},
      {"another release", backup,
       [](const Scratch&, Plan&, Arguments& arguments) {
         set_option(arguments, "--provider-release-digest", "sha256:" + std::string(64, 'b'));
         return std::function<void()>();
       },
       "stale: the plan was approved for another provider release than \"sha256:" + std::string(64, 'b') +
           "\"; no effect was made"},
      {"another provider version", backup,
       [](const Scratch&, Plan& plan, Arguments& arguments) {
         // The rewritten plan is re-digested, so the refusal comes from the build check and not
         // from the digest check.
         rewrite_plan(plan, "provider_version", json::Value("0.0.1"));
         set_option(arguments, "--plan-digest", plan.digest);
         return std::function<void()>();
       },
       "stale: the plan was approved by another provider build; no effect was made"},
      {"another target", backup,
       [](const Scratch& scratch, Plan&, Arguments& arguments) {
         // A full copy has the same contents at another path, so only the target's identity
         // differs from the plan's.
         const std::string copy = scratch.work + "/copy";
         fs::copy(scratch.target, copy, fs::copy_options::recursive);
         set_option(arguments, "--target", copy);
         return std::function<void()>();
       },
       "stale: the plan was approved for another target than "},
      // Recorded paths must lie in the owned surface of this target.
      {"a recorded path outside the owned surface", {"remove", {}, ""},
       [](const Scratch& scratch, Plan&, Arguments&) {
         // notes.txt lies outside every owned namespace, so a recorded path there must stop the
         // remove before anything is taken out.
         rewrite_state(scratch, [](json::Object& state) {
           state.find("written_paths")->as_array().push_back(json::Value("notes.txt"));
         });
         return std::function<void()>();
       },
       "unsupported_native_surface: "},
      {"a state recorded for another target", {"remove", {}, ""},
       [](const Scratch& scratch, Plan&, Arguments&) {
         // The recorded canonical target no longer matches the target being changed.
         rewrite_state(scratch, [](json::Object& state) { *state.find("canonical_target") = json::Value("/elsewhere"); });
         return std::function<void()>();
       },
       "unsupported_operation: "},
      // The instruction file is measured again under the lock.
      {"instruction file changed since planning",
       {"patch_instruction_region", {"--instruction-section", kSection}, ""},
       [](const Scratch& scratch, Plan&, Arguments&) {
         // VEXLOR.md was absent when the patch was planned; writing it now changes the instruction
         // surface the plan measured.
         write_file(scratch.target + "/VEXLOR.md", "# Mine\n");
         return std::function<void()>();
       },
       "stale: the instruction surface changed after the plan; no effect was made"},
      // A restore must name the slot it returns to.
      {"restore without a backup_ref", {"restore", {"--backup-ref", slot_name(1)}, ""},
       [](const Scratch&, Plan& plan, Arguments& arguments) {
         // A JSON null in place of the slot name; the plan is re-digested so only the missing
         // reference is refused.
         rewrite_plan(plan, "backup_ref", json::Value(nullptr));
         set_option(arguments, "--plan-digest", plan.digest);
         return std::function<void()>();
       },
       "provider_unavailable: the plan artifact has no backup_ref"},
      // A backup plan made forward is bound to nothing forward configuration
      // would have issued.
      {"a forward plan", backup,
       [](const Scratch&, Plan& plan, Arguments& arguments) {
         // Only recovery_mode changes, relabelling the backup as forward configuration.
         rewrite_plan(plan, "recovery_mode", json::Value("forward"));
         set_option(arguments, "--plan-digest", plan.digest);
         return std::function<void()>();
       },
       "stale: forward configuration requires the original bound plan and unchanged owned state"},
      {"a backup plan relabelled software_install", backup,
       [](const Scratch&, Plan& plan, Arguments& arguments) {
         // Relabelled as a software install, the plan lacks the member such a plan needs, and that
         // is the refusal reported.
         rewrite_plan(plan, "operation", json::Value("software_install"));
         set_option(arguments, "--plan-digest", plan.digest);
         return std::function<void()>();
       },
       "provider_unavailable: the plan artifact has no software_prefix"},
      {"a backup plan with --prepare", backup,
       [](const Scratch&, Plan&, Arguments& arguments) {
         arguments = with(arguments, {"--prepare"});
         return std::function<void()>();
       },
       "unsupported_operation: preparation requires explicit forward configuration"},
      {"a backup plan with --prefix", backup,
       [](const Scratch&, Plan&, Arguments& arguments) {
         arguments = with(arguments, {"--prefix", "/opt/x"});
         return std::function<void()>();
       },
       "unsupported_operation: backup configures a target and installs no program, so --prefix \"/opt/x\" means "
       "nothing to it"},
  };
  // Each case gets a fresh target with A installed, so no case sees another's tampering.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    install_bundle_a(scratch);
    // The bundle options go into both plan and apply arguments, like plan_and_apply, so tampering
    // starts from a matching pair.
    const std::vector<std::string> bundle = c.step.bundle.empty() ? std::vector<std::string>{}
                                                                  : bundle_options(bundle_for(c.step.bundle));
    // Planned as step 2 with operation id 2, following the install.
    Plan plan = plan_operation(plan_arguments(scratch.target, c.step.operation, with(c.step.plan_options, bundle),
                                              "2099-01-01T00:00:00.000Z", operation_id(2)),
                               scratch.work + "/plan.json");
    std::vector<std::string> arguments = apply_arguments(scratch.target, plan, bundle);
    // The snapshots below are taken after tampering, so a refusal must leave the tampered target,
    // slots and state directory exactly as it found them.
    const std::function<void()> undo = c.tamper(scratch, plan, arguments);
    const Tree tree = tree_of(scratch.target);
    const auto slots = list_names(scratch.state("backups"));
    const auto state_entries = list_names(scratch.state());
    const auto run = run_program(arguments);
    // Runs before any expectation, so the lock holder's process group is ended even if a check
    // below fails.
    if (undo) undo();
    // A refusal is still a successful run: exit status 0 and a JSON reply.
    EXPECT_EQ(run.status, 0) << run.err;
    const json::Value reply = reply_of(run);
    EXPECT_EQ(text_member(reply, "state"), "refused");
    // rfind(prefix, 0) == 0 tests that "{reason}: {detail}" starts with the expected text; details
    // that end with a path or name are matched only up to it.
    EXPECT_EQ((text_member(reply, "reason") + ": " + text_member(reply, "detail")).rfind(c.expected, 0), 0u) << run.out;
    EXPECT_EQ(tree_of(scratch.target), tree);
    EXPECT_EQ(list_names(scratch.state("backups")), slots);
    EXPECT_EQ(list_names(scratch.state()), state_entries);
    // The lock file must still exist and carry the program's prefix, whatever operation id follows
    // it.
    EXPECT_EQ(read_text(scratch.state("target.lock")).rfind("vexlor-setup-system ", 0), 0u);
  }
}

// The source of a restore is held through its own capture, so restoring the
// oldest of ten unheld slots works and the slot is unheld again afterwards.
TEST(ApplyOperationCommand, RestoringTheOldestOfTenSlotsSurvivesItsOwnCapture) {
  // Install, then nine backups, gives slots 1 to 10 with slot 1 the oldest.
  Scratch scratch;
  install_bundle_a(scratch);
  for (int n = 2; n <= 10; ++n) {
    const Step backup{"backup", {}, ""};
    const AppliedRun applied = plan_and_apply(scratch, backup, n);
    ASSERT_EQ(applied.run.status, 0) << applied.run.err;
  }
  const Step restore{"restore", {"--backup-ref", slot_name(1)}, ""};
  // The restore is step 11, so its own capture becomes slot 11 while slot 1 stays in use as its
  // source.
  const AppliedRun applied = plan_and_apply(scratch, restore, 11);
  ASSERT_EQ(applied.run.status, 0) << applied.run.err;
  EXPECT_EQ(text_member(applied.reply, "backup_ref"), slot_name(11));
  // Slot 1 holds what the install was about to overwrite, so the user's settings come back without
  // "theme".
  EXPECT_EQ(tree_of(scratch.target).at("settings.json"), file_entry(R"({"user":1})"));
  // The hold placed on the source slot is taken off once the restore is done.
  EXPECT_FALSE(fs::exists(scratch.state("backups/" + slot_name(1) + "/HELD")));
  EXPECT_FALSE(fs::exists(scratch.state("journal.json")));
}

TEST(RecoverOperationCommand, WithoutAJournalSetsIncompleteCapturesAsideAndNothingElse) {
  Scratch scratch;
  install_bundle_a(scratch);
  const Tree tree = tree_of(scratch.target);
  // With no journal and no incomplete slot there is nothing to do, and the reply says so.
  auto run = run_program(recover_arguments(scratch.target));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})"
                     "\n");
  // Slot 5 has a payload but no slot.json and slot 6 is empty; both are incomplete captures.
  make_dir(scratch.state("backups/slot-000000000005/payload"));
  make_dir(scratch.state("backups/slot-000000000006"));
  run = run_program(recover_arguments(scratch.target));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"state":"verified","recovered":true,"detail":"incomplete captures were retained in the backup archive; the target was not changed"})"
                     "\n");
  // Both incomplete captures move under backups/incomplete, slot 1 stays, and the target is not
  // touched.
  EXPECT_EQ(list_names(scratch.state("backups")), (std::vector<std::string>{"incomplete", slot_name(1)}));
  EXPECT_EQ(list_names(scratch.state("backups/incomplete")).size(), 2u);
  EXPECT_EQ(tree_of(scratch.target), tree);
}

// The exact refusal line recovery prints. detail is placed in as given, so callers pass text
// already escaped for JSON, as the \\\" in the cases below shows.
std::string refused(const std::string& reason, const std::string& detail) {
  return R"({"state":"refused","rejected":true,"reason":")" + reason + R"(","detail":")" + detail + "\"}\n";
}

TEST(RecoverOperationCommand, ResolvesAJournalOnlyWhenItsRecordMatches) {
  Scratch scratch;
  install_bundle_a(scratch);
  // The journal is built from what the install recorded, so as written it matches the provider
  // state, and each case changes one thing.
  auto state = json::parse_json(read_text(scratch.target + "/KELVO-VEXLOR-PROVIDER.json"));
  ASSERT_TRUE(state.has_value());
  Journal journal;
  journal.phase = JournalPhase::committed;
  journal.operation_id = text_member(*state, "operation_id");
  journal.operation = "install";
  journal.plan_digest = text_member(*state, "provider_plan_digest");
  journal.target_precondition_digest = text_member(*state, "target_precondition_digest");
  journal.backup_ref = slot_name(1);

  struct Case {
    std::string name;
    std::function<void(Journal&)> change;
    std::string expected;  // the reply line
    bool journal_stays;
  };
  // A recovery that resolves the journal reports the recorded identity digest as both its target
  // digest and its target identity digest.
  const std::string digest = text_member(*state, "target_identity_digest");
  // Each case writes its own journal over the one left before. Only the last case resolves and
  // removes it, which is why it comes last.
  const std::vector<Case> cases = {
      {"prepared without a backup", [](Journal& j) { j.phase = JournalPhase::prepared; j.backup_ref.reset(); },
       refused("recovery_required", "the journal names no backup, so the pre-operation target cannot be restored"),
       true},
      {"an unknown scope", [](Journal& j) { j.target_scope = "elsewhere"; },
       refused("recovery_required", "the recorded recovery scope is invalid"), true},
      {"committed by another plan", [](Journal& j) { j.plan_digest = "sha256:" + std::string(64, '3'); },
       refused("recovery_required",
               "the committed configuration result differs from its recorded operation; the journal was "
               "preserved and nothing was changed: the provider state at " +
                   scratch.target + "/KELVO-VEXLOR-PROVIDER.json records plan digest \\\"" +
                   text_member(*state, "provider_plan_digest") + "\\\", not the journal's \\\"sha256:" +
                   std::string(64, '3') +
                   "\\\". If that provider state is not the "
                   "record of this change, set the journal aside and go on: mv -- " +
                   scratch.state("journal.json") + " " + scratch.state("journal.json.aside")),
       true},
      {"committed as recorded", [](Journal&) {},
       R"({"state":"verified","recovered":true,"phase":"committed","target_digest":")" + digest +
           R"(","target_identity_digest":")" + digest + "\"}\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so each case changes only its own field of the matching journal.
    Journal changed = journal;
    c.change(changed);
    ASSERT_TRUE(write_journal(changed, scratch.state()).has_value());
    const auto run = run_program(recover_arguments(scratch.target));
    // Output and error are compared together, so a case also fails if anything is printed on
    // standard error.
    EXPECT_EQ(run.out + run.err, c.expected);
    // A refused recovery keeps the journal; a resolved one removes it.
    EXPECT_EQ(fs::exists(scratch.state("journal.json")), c.journal_stays);
  }
}

}  // namespace
}  // namespace vss
