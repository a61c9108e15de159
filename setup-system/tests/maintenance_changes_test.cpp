// The maintenance changes through the built program, each scenario on a
// fresh target holding a person's own files: install, select, reinstall,
// restore, remove, hold and release, with the catalog of the tests' own and
// with the built-in one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "maintenance_fixture.hpp"
#include "support/target_files.hpp"

namespace vss {
namespace {

using apply_testing::kStateDir;
using apply_testing::read_text;
using apply_testing::text_member;
using apply_testing::tree_of;
using namespace maintenance_testing;

using Tree = std::map<std::string, std::string>;

// One command run: its arguments, and what it must print and answer. "{T}"
// stands for the target, "{ID}" for the target identity recorded after the
// run.
struct ChangeStep {
  std::vector<std::string> args;
  // Expected standard output, with placeholders expanded against the target after the run.
  std::string out;
  // 0 by default, so a step that succeeds only needs its arguments and its output.
  int status = 0;
  std::string err;
  // Runs before the command, for a change a person makes between runs. It gets no snapshot of its
  // own.
  std::function<void(const std::string& target)> before;  // what the person changes first
};

// What the scenario's check sees: the target and its files (see files_of)
// before the first step and after each step.
struct Outcome {
  std::string target;
  // trees[0] is the target before any step, and trees[i + 1] is the target after step i. Checks
  // therefore index snapshots by step count.
  std::vector<Tree> trees;
};

struct ChangeScenario {
  std::string name;
  std::vector<ChangeStep> steps;
  // Called once, after the last step, with every snapshot.
  std::function<void(const Outcome&)> check;
};

const std::string kApplied =
    "  only the files this provider recorded writing go; anything else under the same root is left alone\n";

// For example, applied_lines("alpha", "slot-000000000001") gives four lines: the Applied line with
// {T} left for expand, kApplied, the slot line, and the identity line with {ID}.
std::string applied_lines(const std::string& setup, const std::string& slot, const std::string& target = "{T}") {
  return "Applied setup " + setup + " to " + target + ".\n" + kApplied + "  previous state captured as " + slot +
         "\n  target identity now {ID}\n";
}

// Every refusal is one line on standard error: provider id, provider_unavailable, then the
// message.
std::string refusal(const std::string& message) { return kProviderId + ": provider_unavailable: " + message + "\n"; }

// %012d pads to twelve digits, so n = 1 gives slot-000000000001, the form the program prints. That
// is 17 characters plus the terminator, which fits the 32-byte buffer.
std::string slot_path(const std::string& target, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "slot-%012d", n);
  return target + "/" + kStateDir + "/backups/" + name;
}

// Settings files are compared as parsed values rather than text, because an install merges into
// the user's file.
json::Value json_file(const std::string& path) { return parse_or_null(read_text(path)); }

// Each scenario gets a fresh canonical target with the person's files added, and a snapshot is
// taken first. The steps then run in order against one catalog. EXPECT failures do not stop later
// steps, so a scenario reports every mismatch.
void run_scenario(const ChangeScenario& scenario, const std::optional<std::string>& catalog) {
  SCOPED_TRACE(scenario.name);
  testing::TempDir scratch;
  const std::string target = fs::canonical(scratch.path()).string() + "/target";
  testing::make_dir(target);
  add_user_files(target);
  Outcome outcome{target, {files_of(target)}};
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const ChangeStep& step = scenario.steps[i];
    std::vector<std::string> args;
    // Arguments are expanded before the run, so {T} reaches the program as the real target path,
    // or with suffixes such as /./ kept.
    for (const std::string& arg : step.args) args.push_back(expand(arg, target));
    // args.front() requires each step to have at least one argument, which every step here does.
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + args.front());
    if (step.before) step.before(target);
    const auto run = run_with_catalog(args, catalog);
    EXPECT_EQ(run.status, step.status) << run.err;
    // The expected output is expanded only after the command has run, as {ID} refers to the
    // identity recorded by that run.
    EXPECT_EQ(run.out, expand(step.out, target));
    EXPECT_EQ(run.err, expand(step.err, target));
    outcome.trees.push_back(files_of(target));
  }
  scenario.check(outcome);
}

// The catalog of the tests' own, under VEXLOR_SETUP_SYSTEM_SETUP_CATALOG.
TEST(MaintenanceChanges, ScenariosWithASmallCatalog) {
  testing::TempDir catalog_dir;
  const std::string catalog = catalog_dir / "catalog";
  make_small_catalog(catalog);
  const auto install = [](const std::string& setup) {
    return std::vector<std::string>{"install", setup, "--target", "{T}"};
  };
  const auto select = [](const std::string& setup) {
    return std::vector<std::string>{"select", setup, "--target", "{T}"};
  };
  // Builds the word followed by --target {T} and then any extra flags, such as --backup and
  // --reason.
  const auto command = [](const std::string& word, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{word, "--target", "{T}"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Each scenario has its own target, so slot numbering restarts at 1 in every one.
  const std::vector<ChangeScenario> scenarios = {
      {"install writes the setup, keeps the user's files and captures a slot first",
       {{install("alpha"), applied_lines("alpha", "slot-000000000001")}},
       [&](const Outcome& o) {
         // alpha's files are written, while notes.txt and skills/user/x.md are left as they were.
         // settings.json keeps the user's key next to alpha's model.
         EXPECT_EQ(read_text(o.target + "/VEXLOR.md"), "# A\n");
         EXPECT_EQ(read_text(o.target + "/skills/a/SKILL.md"), "skill a\n");
         EXPECT_EQ(json_file(o.target + "/settings.json"), parse_or_null(R"({"user":1,"model":"m"})"));
         EXPECT_EQ(read_text(o.target + "/notes.txt"), "not owned\n");
         EXPECT_EQ(read_text(o.target + "/skills/user/x.md"), "mine\n");
         const json::Value state = provider_state(o.target);
         EXPECT_EQ(text_member(state, "setup_stable_id"), "alpha");
         EXPECT_EQ(text_member(state, "setup_version"), "1.0");
         EXPECT_EQ(text_member(state, "backup_ref"), "slot-000000000001");
         EXPECT_EQ(text_list(state, "component_refs"), std::vector<std::string>{"skill.a"});
         // written_paths lists exactly the three files alpha wrote, compared in sorted order.
         EXPECT_EQ(text_list(state, "written_paths"),
                   (std::vector<std::string>{"VEXLOR.md", "settings.json", "skills/a/SKILL.md"}));
         // The slot holds the target as it was: the user's settings alone.
         EXPECT_EQ(read_text(slot_path(o.target, 1) + "/payload/settings.json"), R"({"user":1})");
         EXPECT_TRUE(fs::exists(slot_path(o.target, 1) + "/slot.json"));
         // No journal.json remains once the install has finished.
         EXPECT_FALSE(fs::exists(o.target + "/" + kStateDir + "/journal.json"));
       }},
      {"an unknown setup name lists the catalog and creates nothing",
       {{install("zeta"), "", 1, refusal("zeta is not a setup; this build ships alpha, beta")}},
       [](const Outcome& o) {
         // The refusal leaves the tracked tree as it started and creates no state directory.
         EXPECT_EQ(o.trees.back(), o.trees.front());
         EXPECT_FALSE(fs::exists(o.target + "/" + kStateDir));
       }},
      {"select replaces what alpha wrote with beta",
       {{install("alpha"), applied_lines("alpha", "slot-000000000001")},
        {select("beta"), applied_lines("beta", "slot-000000000002")}},
       [](const Outcome& o) {
         EXPECT_EQ(read_text(o.target + "/VEXLOR.md"), "# B\n");
         EXPECT_EQ(read_text(o.target + "/agents/b.md"), "agent b\n");
         // select deletes skills/a/SKILL.md, which only alpha wrote, but keeps the user's skill.
         // In settings, alpha's model gives way to beta's theme while the user's key stays.
         EXPECT_FALSE(fs::exists(o.target + "/skills/a/SKILL.md"));
         EXPECT_EQ(read_text(o.target + "/skills/user/x.md"), "mine\n");
         EXPECT_EQ(json_file(o.target + "/settings.json"), parse_or_null(R"({"user":1,"theme":"t"})"));
         EXPECT_EQ(text_member(provider_state(o.target), "setup_stable_id"), "beta");
         // Slot 2 was captured before beta was applied, so it holds alpha's VEXLOR.md.
         EXPECT_EQ(read_text(slot_path(o.target, 2) + "/payload/VEXLOR.md"), "# A\n");
       }},
      {"reinstall writes the recorded setup again over a changed file",
       {{install("alpha"), applied_lines("alpha", "slot-000000000001")},
        {command("reinstall"), applied_lines("alpha", "slot-000000000002"), 0, "",
         [](const std::string& target) { testing::write_file(target + "/VEXLOR.md", "changed\n"); }}},
       [](const Outcome& o) {
         // The before hook changed VEXLOR.md after snapshot 1, and reinstall brings the tree back
         // to snapshot 1. Slot 2, taken first, keeps the changed text.
         EXPECT_EQ(o.trees[2], o.trees[1]);
         EXPECT_EQ(read_text(slot_path(o.target, 2) + "/payload/VEXLOR.md"), "changed\n");
         EXPECT_EQ(text_member(provider_state(o.target), "setup_stable_id"), "alpha");
       }},
      {"reinstall of a target with no record, and of one whose record names no setup",
       {{command("reinstall"), "", 1,
         refusal("nothing is recorded here to reinstall; use `install <setup>` to choose one")},
        {install("alpha"), applied_lines("alpha", "slot-000000000001")},
        {command("restore", {"--backup", "slot-000000000001"}),
         "Restored slot-000000000001 into {T}.\n  state before this restore captured as slot-000000000002\n"},
        {command("reinstall"), "", 1, refusal("the recorded state names no setup, so there is nothing to re-apply")}},
       [](const Outcome& o) {
         // The restore put the user's own files back, and nothing of alpha.
         EXPECT_EQ(o.trees[3], o.trees[0]);
         // The reinstall refusal of step 4 changes nothing. Its message shows that the restore
         // left a record naming no setup.
         EXPECT_EQ(o.trees[4], o.trees[3]);
       }},
      {"restore of a named slot puts that state back",
       {{install("alpha"), applied_lines("alpha", "slot-000000000001")},
        {select("beta"), applied_lines("beta", "slot-000000000002")},
        {command("restore", {"--backup", "slot-000000000002"}),
         "Restored slot-000000000002 into {T}.\n  state before this restore captured as slot-000000000003\n"}},
       [](const Outcome& o) {
         // Slot 2 was taken just before beta, so restoring it gives the tree as it was after step
         // 1. The restore's own capture, slot 3, becomes the recorded backup_ref.
         EXPECT_EQ(o.trees[3], o.trees[1]);
         EXPECT_EQ(text_member(provider_state(o.target), "backup_ref"), "slot-000000000003");
       }},
      {"restore without --backup takes the newest slot and names the target as typed",
       {{install("alpha"), applied_lines("alpha", "slot-000000000001")},
        {select("beta"), applied_lines("beta", "slot-000000000002")},
        {{"restore", "--target", "{T}/./"},
         "Restored the most recent backup into {T}/./.\n  state before this restore captured as slot-000000000003\n"}},
       [](const Outcome& o) { EXPECT_EQ(o.trees[3], o.trees[1]); }},
      {"restore refusals: no slot at all, and a slot that is not there",
       {{command("restore"), "", 1, refusal("this target has no backup to restore")},
        {install("alpha"), applied_lines("alpha", "slot-000000000001")},
        {command("restore", {"--backup", "slot-000000000009"}), "", 1,
         refusal("slot-000000000009 is not a completed backup of this target")}},
       [](const Outcome& o) {
         // The failed restore leaves the tree as it was after install and captures no slot 2.
         EXPECT_EQ(o.trees[3], o.trees[2]);
         EXPECT_FALSE(fs::exists(slot_path(o.target, 2)));
       }},
      {"remove takes out only what was recorded",
       {{install("alpha"), applied_lines("alpha", "slot-000000000001")},
        {command("remove"),
         "Removed the files vexlor-setup-system recorded writing from {T}.\n" + kApplied +
             "  previous state captured as slot-000000000002\n  restore it with:  restore --target {T}\n",
         0, "", [](const std::string& target) { testing::write_file(target + "/skills/a/mine.md", "mine too\n"); }}},
       [](const Outcome& o) {
         // remove deletes only the recorded files and keeps mine.md, which the person added inside
         // alpha's skills/a directory. settings.json returns to the user's key alone, and
         // written_paths becomes empty.
         EXPECT_EQ(read_text(o.target + "/skills/a/mine.md"), "mine too\n");
         EXPECT_FALSE(fs::exists(o.target + "/VEXLOR.md"));
         EXPECT_FALSE(fs::exists(o.target + "/skills/a/SKILL.md"));
         EXPECT_EQ(json_file(o.target + "/settings.json"), parse_or_null(R"({"user":1})"));
         EXPECT_EQ(read_text(o.target + "/skills/user/x.md"), "mine\n");
         EXPECT_EQ(read_text(o.target + "/notes.txt"), "not owned\n");
         EXPECT_EQ(text_list(provider_state(o.target), "written_paths"), std::vector<std::string>{});
       }},
      {"remove of a target with no record changes nothing",
       {{command("remove"),
         "Nothing to remove: vexlor-setup-system has applied no setup at {T}, and none of what it declares is "
         "here.\n"}},
       [](const Outcome& o) {
         // With no record and none of the declared files present, remove prints that there is
         // nothing to do and creates no state directory.
         EXPECT_EQ(o.trees[1], o.trees[0]);
         EXPECT_FALSE(fs::exists(o.target + "/" + kStateDir));
       }},
      {"hold and release without slots",
       {{command("hold"), "", 1, refusal("hold requires --backup <ref>, and this target has no backups")},
        {command("release"), "", 1, refusal("release requires --backup <ref>, and this target has no backups")}},
       [](const Outcome& o) { EXPECT_FALSE(fs::exists(o.target + "/" + kStateDir)); }},
      {"hold and release of slots",
       {{install("alpha"), applied_lines("alpha", "slot-000000000001")},
        {select("beta"), applied_lines("beta", "slot-000000000002")},
        {command("hold"), "", 1,
         refusal("hold requires --backup <ref>; this target holds slot-000000000002, slot-000000000001")},
        {command("hold", {"--backup", "slot-1"}), "", 1,
         refusal("\"slot-1\" is not a backup reference: integrity_mismatch: \"slot-1\" is not a backup reference")},
        {command("hold", {"--backup", "slot-00000000001"}), "", 1,
         refusal("\"slot-00000000001\" is not a backup reference: integrity_mismatch: \"slot-00000000001\" is not "
                 "a backup reference")},
        {command("hold", {"--backup", "slot-000000000009"}), "", 1,
         refusal("slot-000000000009 is not a completed slot in this pool")},
        {command("hold", {"--backup", "slot-000000000001", "--reason", "before beta"}),
         "slot-000000000001 is held (before beta). Retention will not reclaim it until it is released.\n"
         "  release it with:  release --backup slot-000000000001 --target {T}\n"},
        {command("hold", {"--backup", "slot-000000000001", "--reason", "another"}),
         "slot-000000000001 was already held (before beta).\n"
         "  release it with:  release --backup slot-000000000001 --target {T}\n"},
        {command("hold", {"--backup", "slot-000000000002"}),
         "slot-000000000002 is held (no reason recorded). Retention will not reclaim it until it is released.\n"
         "  release it with:  release --backup slot-000000000002 --target {T}\n"},
        {command("release"), "", 1,
         refusal("release requires --backup <ref>; this target holds slot-000000000002, slot-000000000001")},
        {command("release", {"--backup", "slot-000000000001"}),
         "slot-000000000001 is released and will be reclaimed like any other slot.\n"},
        {command("release", {"--backup", "slot-000000000001"}), "slot-000000000001 was not held; nothing to release.\n"}},
       [](const Outcome& o) {
         // slot-1 and slot-00000000001 (eleven digits) are refused as malformed references.
         // slot-000000000009 is well formed but absent, and slots are listed newest first. The
         // first reason given for slot 1 is kept, and releasing it removed its HELD file. Slot 2's
         // HELD file holds the default text. No hold or release changed the tree from its state
         // after select.
         EXPECT_FALSE(fs::exists(slot_path(o.target, 1) + "/HELD"));
         EXPECT_EQ(read_text(slot_path(o.target, 2) + "/HELD"), "no reason recorded");
         EXPECT_EQ(o.trees.back(), o.trees[2]);
       }},
  };
  // The catalog directory is shared by every scenario, while each scenario makes its own target.
  for (const ChangeScenario& scenario : scenarios) run_scenario(scenario, catalog);
}

// The built-in catalog: the files written are the shipped setup's own.
TEST(MaintenanceChanges, InstallOfABuiltInSetup) {
  // The shipped files of minimal are read from the source tree so they can be compared with what
  // install wrote.
  const std::string home = VSS_SOURCE_DIR "/provider-v3/catalog-data/vexlor-code/minimal/home";
  const ChangeScenario unknown{
      "an unknown name lists the built-in setups",
      {{{"install", "zeta", "--target", "{T}"},
        "",
        1,
        refusal("zeta is not a setup; this build ships baseline, full-auto, kelvo-builder, minimal")}},
      [](const Outcome& o) { EXPECT_FALSE(fs::exists(o.target + "/" + kStateDir)); }};
  // With no test catalog, the refusal lists the four built-in setups.
  run_scenario(unknown, std::nullopt);
  const ChangeScenario install{
      "install minimal",
      {{{"install", "minimal", "--target", "{T}"}, applied_lines("minimal", "slot-000000000001")}},
      [&](const Outcome& o) {
        std::vector<std::string> shipped;
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
          // Only regular files are compared; directories are skipped.
          if (!entry.is_regular_file()) continue;
          const std::string relative = fs::relative(entry.path(), home).string();
          shipped.push_back(relative);
          const std::string written = o.target + "/" + relative;
          // settings.json is checked key by key, because it is merged with the user's settings and
          // cannot match the shipped bytes.
          if (relative == "settings.json") {
            // Merged into the user's settings: every shipped key is there.
            const json::Value mine = json_file(written);
            const json::Value theirs = json_file(entry.path().string());
            ASSERT_TRUE(mine.is_object() && theirs.is_object());
            for (const json::Member& member : theirs.as_object()) {
              const json::Value* got = mine.get(member.key);
              EXPECT_TRUE(got != nullptr && *got == member.value) << member.key;
            }
            // The user's own key must survive the merge.
            EXPECT_NE(mine.get("user"), nullptr);
          } else {
            EXPECT_EQ(read_text(written), read_text(entry.path().string())) << relative;
          }
        }
        // The list is sorted because recursive_directory_iterator gives no fixed order, and
        // written_paths is compared in sorted order.
        std::sort(shipped.begin(), shipped.end());
        // An empty shipped list would let the comparison below pass without checking anything.
        EXPECT_FALSE(shipped.empty());
        EXPECT_EQ(text_list(provider_state(o.target), "written_paths"), shipped);
        EXPECT_EQ(text_member(provider_state(o.target), "setup_stable_id"), "minimal");
      }};
  run_scenario(install, std::nullopt);
}

}  // namespace
}  // namespace vss
