// The effects of a configuration apply, performed on real target trees.
#include "harness_runtime/config/apply_effects.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "harness_runtime/config/captured_content.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/fault.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

using testing::TempDir;
using testing::exists;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// The provider name that refusals quote when a path falls outside the surface it owns. The
// expected messages below are built from it.
const std::string kProvider = "vexlor-setup-system";
// An ending a refusal from check_effect_payload may carry. The refusal test strips it before
// comparing: "X; no effect was made" becomes "X".
constexpr std::string_view kNoEffect = "; no effect was made";

// A target under its canonical path with its state directory and pool, as
// the executor opens it.
struct Target {
  // Scratch directory for one case. root is a `target` directory made inside it; setup homes,
  // outside links and other helper files sit beside it under dir.
  TempDir dir;
  std::string root;
  BackupPool pool;

  Target() {
    // realpath resolves links in the scratch path, so root is the canonical path that record()
    // stores as canonical_target. With a null buffer it returns malloc'd memory, hence std::free.
    char* resolved = ::realpath(dir.path().c_str(), nullptr);
    root = std::string(resolved) + "/target";
    std::free(resolved);
    make_dir(root);
    // The pool lives in the state directory. value() throws if opening fails, which ends the case
    // as an error.
    pool = open_backup_pool(state()).value();
  }
  // Joins a path beneath root: t / "skills/a/SKILL.md" gives root + "/skills/a/SKILL.md".
  [[nodiscard]] std::string operator/(const std::string& relative) const { return root + "/" + relative; }
  [[nodiscard]] std::string state() const { return root + "/.vexlor-setup-system"; }
  // The ledger maps a JSON file to the member names written into it, as in
  // {"settings.json":["theme"]}.
  [[nodiscard]] std::string ledger() const { return state() + "/written-fields.json"; }
  [[nodiscard]] std::optional<std::string> ledger_bytes() const {
    // Returns nullopt when no ledger file exists, so a case can tell an absent ledger from any
    // content.
    return exists(ledger()) ? std::optional(read_file(ledger())) : std::nullopt;
  }
  // Writes provider state recording these paths and this setup id for root. A failed write stops
  // only this helper, because ASSERT_TRUE returns from the void function it sits in.
  void record(std::vector<std::string> written, std::optional<std::string> setup = std::nullopt) const {
    ProviderState state;
    state.canonical_target = root;
    state.written_paths = std::move(written);
    state.setup_stable_id = std::move(setup);
    ASSERT_TRUE(write_provider_state(state, root));
  }
  [[nodiscard]] EffectContext context(TargetScope scope = TargetScope::none) const {
    // Only target, scope and pool are set here. Cases fill captured_slot, current_written_paths
    // and current_state themselves when an effect needs them.
    EffectContext context;
    context.target = root;
    context.scope = scope;
    context.pool = pool;
    return context;
  }
};

// Declared files as a verified bundle gives them: views into one artifact.
PayloadFiles payload(const std::map<std::string, std::pair<std::string, std::uint32_t>>& files) {
  // Concatenates every file's bytes in the map's path order, then cuts views at running offsets
  // from that one buffer. For example, {"a":"xy","b":"z"} gives "xyz", with a at 0 length 2 and b
  // at 2 length 1.
  auto artifact = std::make_shared<std::string>();
  for (const auto& [path, file] : files) *artifact += file.first;
  PayloadFiles out;
  std::size_t at = 0;
  for (const auto& [path, file] : files) {
    // The number paired with each file's bytes goes into VerifiedFile beside its view. The cases
    // expect it as the mode of the written file.
    out.files.emplace(path, bundle::VerifiedFile{std::string_view(*artifact).substr(at, file.first.size()), file.second});
    at += file.first.size();
  }
  // Keeping the shared buffer in the result keeps every view valid after this function returns.
  out.artifact = artifact;
  return out;
}

InstructionRegionChange instruction(std::string text, std::optional<std::string> observed) {
  // An absent observation still digests "" but marks the file as unseen. So instruction("# new\n",
  // std::nullopt) plans a write over no file at all.
  return InstructionRegionChange{"VEXLOR.md", std::move(text), digest_bytes(observed.value_or("")),
                                 observed.has_value()};
}

// Every file beneath root (links as "->target"), without the state directory
// and the provider state file, with its mode.
std::map<std::string, std::pair<std::string, int>> tree_of(const std::string& root) {
  // Directories get no entry of their own, so an emptied directory left behind is invisible. Links
  // and special files are listed.
  std::map<std::string, std::pair<std::string, int>> tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    const std::string relative = std::filesystem::relative(it->path(), root).string();
    // starts_with also skips any name that merely begins with the state directory's name. Stopping
    // recursion keeps the state directory's contents out as well as the entry itself.
    if (relative.starts_with(".vexlor-setup-system") || relative == "KELVO-VEXLOR-PROVIDER.json") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Links are tested first because is_regular_file follows them. A link is recorded by its
    // target with mode 0, and the iterator does not descend through linked directories.
    if (it->is_symlink()) {
      tree[relative] = {"->" + std::filesystem::read_symlink(it->path()).string(), 0};
    } else if (it->is_regular_file()) {
      tree[relative] = {read_file(it->path().string()), mode_of(it->path().string())};
    } else if (!it->is_directory()) {
      // FIFOs and other special files show only as "(special)" with their mode.
      tree[relative] = {"(special)", mode_of(it->path().string())};
    }
  }
  return tree;
}

using Tree = std::map<std::string, std::pair<std::string, int>>;

// Each case prepares a fresh target and performs one effect with the executor's context. It then
// compares the written paths, the visible tree, the ledger bytes and the setup id the effect
// leaves in Applied.
TEST(ApplyEffects, EachEffectOnATarget) {
  struct Case {
    const char* name;
    std::function<void(const Target&)> prepare;
    std::function<ApplyEffect(const Target&)> effect;
    Tree want_tree;
    std::optional<std::string> want_ledger;
    std::vector<std::string> want_written;
    std::optional<std::string> want_setup_id;
  };
  // A target where the provider recorded settings.json's theme member and skills/a/SKILL.md under
  // setup team/old. Beside them sit the user's own font member and agents/user.md.
  const auto user_and_recorded = [](const Target& t) {
    write_file(t / "settings.json", R"({"theme":"dark","font":2})", 0600);
    write_file(t / "skills/a/SKILL.md", "a", 0644);
    write_file(t / "agents/user.md", "mine", 0640);
    write_file(t.ledger(), R"({"settings.json":["theme"]})");
    t.record({"settings.json", "skills/a/SKILL.md"}, "team/old");
  };
  // Fields in order: name, prepare, effect, tree, ledger, written paths, setup id. In the remove
  // case, theme leaves settings.json, giving {"font":2}, and both the ledger and the recorded
  // paths end empty.
  const std::vector<Case> cases = {
      {"capture changes nothing and keeps the current paths and setup", user_and_recorded,
       [](const Target&) { return ApplyEffect(CaptureEffect{}); },
       {{"settings.json", {R"({"theme":"dark","font":2})", 0600}},
        {"skills/a/SKILL.md", {"a", 0644}},
        {"agents/user.md", {"mine", 0640}}},
       R"({"settings.json":["theme"]})",
       {"settings.json", "skills/a/SKILL.md"},
       "team/old"},
      {"remove takes back the recorded members and files only", user_and_recorded,
       [](const Target&) { return ApplyEffect(RemoveEffect{}); },
       {{"settings.json", {R"({"font":2})", 0600}}, {"agents/user.md", {"mine", 0640}}},
       std::nullopt,
       {},
       std::nullopt},
      {"reset empties the namespaces and the ledger and spares the private entries",
       [&](const Target& t) {
         // The expected tree keeps only the credentials, projects, plugins, .vexlor.json and
         // notes.txt. VEXLOR.md, themes, settings.json, skills and even the user's agents/user.md
         // are gone.
         user_and_recorded(t);
         write_file(t / "VEXLOR.md", "# mine", 0644);
         write_file(t / "themes/t.json", "{}", 0644);
         write_file(t / ".credentials.json", "secret", 0600);
         write_file(t / "projects/p/log", "p", 0644);
         write_file(t / "plugins/x/y", "y", 0644);
         write_file(t / ".vexlor.json", "{}", 0644);
         write_file(t / "notes.txt", "not owned", 0644);
       },
       [](const Target&) { return ApplyEffect(ResetEffect{}); },
       {{".credentials.json", {"secret", 0600}},
        {"projects/p/log", {"p", 0644}},
        {"plugins/x/y", {"y", 0644}},
        {".vexlor.json", {"{}", 0644}},
        {"notes.txt", {"not owned", 0644}}},
       std::nullopt,
       {},
       std::nullopt},
      {"reset of a target without a ledger", [](const Target& t) { write_file(t / "rules/r.md", "r", 0644); },
       [](const Target&) { return ApplyEffect(ResetEffect{}); }, {}, std::nullopt, {}, std::nullopt},
      {"remove with end states writes the survivors whole with their modes", user_and_recorded,
       [](const Target&) {
         // skills/a/SKILL.md was 0644 and the expected tree shows 0755, so the survivor takes the
         // payload's mode. settings.json still loses only its recorded theme member.
         return ApplyEffect(RemoveWithEndStateEffect{
             payload({{"skills/a/SKILL.md", {"kept", 0755}}, {"commands/deep/c.json", {R"({"z":1})", 0600}}})});
       },
       {{"settings.json", {R"({"font":2})", 0600}},
        {"skills/a/SKILL.md", {"kept", 0755}},
        {"commands/deep/c.json", {R"({"z":1})", 0600}},
        {"agents/user.md", {"mine", 0640}}},
       std::nullopt,
       {},
       std::nullopt},
      {"write_setup merges JSON anywhere in home, writes the rest whole with its mode",
       [](const Target& t) {
         // The home's {"a":1} merges into the user's {"user":true}. conf.json merges too, though
         // it sits under skills. The ledger then names only the members the setup brought: a and
         // k.
         write_file(t / "settings.json", R"({"user":true})", 0600);
         write_file(t / "skills/s/conf.json", R"({"mine":0})", 0644);
         write_file(t.dir / "home/settings.json", R"({"a":1})", 0644);
         write_file(t.dir / "home/VEXLOR.md", "# setup", 0644);
         write_file(t.dir / "home/skills/s/SKILL.md", "skill", 0755);
         write_file(t.dir / "home/skills/s/conf.json", R"({"k":1})", 0644);
         write_file(t.dir / "home/skills/s/notes.toml", "x = 1", 0644);
       },
       [](const Target& t) { return ApplyEffect(WriteSetupEffect{"team/base", t.dir / "home", nullptr}); },
       {{"settings.json", {R"({"user":true,"a":1})", 0600}},
        {"VEXLOR.md", {"# setup", 0644}},
        {"skills/s/SKILL.md", {"skill", 0755}},
        {"skills/s/conf.json", {R"({"mine":0,"k":1})", 0644}},
        {"skills/s/notes.toml", {"x = 1", 0644}}},
       R"({"settings.json":["a"],"skills/s/conf.json":["k"]})",
       {"VEXLOR.md", "settings.json", "skills/s/SKILL.md", "skills/s/conf.json", "skills/s/notes.toml"},
       std::nullopt},
      {"adopt moves the legacy stamp into the state directory",
       [](const Target& t) {
         // tree_of hides the state directory, so the moved stamp shows only as its absence. The
         // written paths stay the recorded VEXLOR.md.
         write_file(t / "KELVO-VEXLOR-SETUP.json", "{\"legacy\":1}", 0644);
         t.record({"VEXLOR.md"});
         write_file(t / "VEXLOR.md", "# x", 0644);
       },
       [](const Target& t) { return ApplyEffect(AdoptEffect{t / "KELVO-VEXLOR-SETUP.json"}); },
       {{"VEXLOR.md", {"# x", 0644}}},
       std::nullopt,
       {"VEXLOR.md"},
       std::nullopt},
      {"write_bundle over an earlier install: JSON written again keeps only declared recorded members",
       [](const Target& t) {
         // The ledger claims a and b, but the bundle declares only a, so b goes, a becomes 5 and
         // user stays. skills/old goes because it is recorded and undeclared. rules/r.toml, though
         // the user's, is written whole with mode 0600.
         write_file(t / "settings.json", R"({"a":1,"user":1,"b":2})", 0644);
         write_file(t / "skills/old/SKILL.md", "old", 0644);
         write_file(t / "rules/r.toml", "user = 1", 0644);
         write_file(t.ledger(), R"({"settings.json":["a","b"]})");
         t.record({"settings.json", "skills/old/SKILL.md"});
       },
       [](const Target&) {
         return ApplyEffect(WriteBundleEffect{payload({{"settings.json", {R"({"a":5})", 0644}},
                                                       {"skills/new/SKILL.md", {"new", 0755}},
                                                       {"rules/r.toml", {R"({"z":1})", 0600}}})});
       },
       {{"settings.json", {R"({"a":5,"user":1})", 0644}},
        {"skills/new/SKILL.md", {"new", 0755}},
        {"rules/r.toml", {R"({"z":1})", 0600}}},
       R"({"settings.json":["a"]})",
       {"rules/r.toml", "settings.json", "skills/new/SKILL.md"},
       std::nullopt},
      {"patch writes the planned text into an absent instruction file", [](const Target&) {},
       [](const Target&) { return ApplyEffect(PatchInstructionRegionEffect{instruction("# new\n", std::nullopt)}); },
       {{"VEXLOR.md", {"# new\n", 0644}}},
       std::nullopt,
       {},
       std::nullopt},
      {"detach with an empty text removes the file",
       [](const Target& t) { write_file(t / "VEXLOR.md", ":::begin-zotrel\n:::end-zotrel\n", 0644); },
       [](const Target&) {
         // The observed text matches the file's bytes, so the planned empty text removes the file
         // and nothing is left.
         return ApplyEffect(DetachInstructionRegionEffect{instruction("", ":::begin-zotrel\n:::end-zotrel\n")});
       },
       {},
       std::nullopt,
       {},
       std::nullopt},
      {"detach whose text equals the file leaves it alone",
       [](const Target& t) { write_file(t / "VEXLOR.md", "# user\n", 0600); },
       [](const Target&) { return ApplyEffect(DetachInstructionRegionEffect{instruction("# user\n", "# user\n")}); },
       {{"VEXLOR.md", {"# user\n", 0600}}},
       std::nullopt,
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from its own scratch target. The umask set next fixes the creation mask, so
    // the modes in the expected trees do not depend on the caller's environment.
    Target t;
    ::umask(022);
    c.prepare(t);
    EffectContext context = t.context();
    // Recorded ownership is read from the target as the executor reads it. Each case's prepared
    // record and ledger therefore decide what the effect treats as the provider's.
    auto recorded = load_recorded_ownership(provider_descriptor(), t.root, TargetScope::none);
    ASSERT_TRUE(recorded) << c.name;
    context.current_written_paths = *recorded;
    // current_state is filled only when the provider state file loads as present; otherwise it
    // keeps its default.
    if (auto loaded = load_provider_state(t.root, "KELVO-VEXLOR-PROVIDER.json");
        loaded && std::holds_alternative<ProviderStateLoad::Present>(loaded->outcome)) {
      context.current_state = std::get<ProviderStateLoad::Present>(loaded->outcome).state;
    }
    Applied applied;
    const ApplyEffect effect = c.effect(t);
    // perform_effect answers the paths now recorded as written and fills Applied with the setup
    // identity the effect leaves.
    auto written = perform_effect(context, effect, applied);
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    EXPECT_EQ(*written, c.want_written) << c.name;
    EXPECT_EQ(tree_of(t.root), c.want_tree) << c.name;
    EXPECT_EQ(t.ledger_bytes(), c.want_ledger) << c.name;
    EXPECT_EQ(applied.setup_id, c.want_setup_id) << c.name;
  }
}

// A project directory is the user's but for its instruction file: a reset
// there takes that file alone, never directories that merely share a
// namespace's name.
TEST(ApplyEffects, AProjectResetRemovesOnlyTheInstructionFile) {
  Target t;
  write_file(t / "VEXLOR.md", "# project", 0644);
  write_file(t / "commands/build.sh", "make", 0755);
  write_file(t / "skills/s/SKILL.md", "s", 0644);
  write_file(t / "settings.json", R"({"user":1})", 0644);
  Applied applied;
  // Under project scope the same reset leaves commands, skills and settings.json, though their
  // names match namespaces. The expected tree lacks only VEXLOR.md.
  auto written = perform_effect(t.context(TargetScope::project), ApplyEffect(ResetEffect{}), applied);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(tree_of(t.root), (Tree{{"commands/build.sh", {"make", 0755}},
                                   {"skills/s/SKILL.md", {"s", 0644}},
                                   {"settings.json", {R"({"user":1})", 0644}}}));
}

TEST(ApplyEffects, AdoptLeavesTheStampOnlyInAdoptedAndASecondAdoptIsRefused) {
  Target t;
  write_file(t / "KELVO-VEXLOR-SETUP.json", "first", 0644);
  // A first adopt moves the stamp into the state directory's adopted folder, leaving no stamp at
  // the target's top.
  ASSERT_TRUE(adopt_legacy_setup(t.state(), t / "KELVO-VEXLOR-SETUP.json"));
  const std::string adopted = t.state() + "/adopted/KELVO-VEXLOR-SETUP.json";
  EXPECT_EQ(read_file(adopted), "first");
  EXPECT_FALSE(exists(t / "KELVO-VEXLOR-SETUP.json"));

  // No stamp left, and a stamp put back: neither replaces the adopted one.
  auto gone = adopt_legacy_setup(t.state(), t / "KELVO-VEXLOR-SETUP.json");
  // With no stamp to move, the adopt fails. Its message begins by naming both the stamp path and
  // the adopted path.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with(t / "KELVO-VEXLOR-SETUP.json could not be moved to " + adopted + ": "))
      << gone.error().message;
  write_file(t / "KELVO-VEXLOR-SETUP.json", "second", 0644);
  // A stamp put back is refused as provider_unavailable. The adopted copy keeps "first", and the
  // new stamp stays in place with "second".
  auto again = adopt_legacy_setup(t.state(), t / "KELVO-VEXLOR-SETUP.json");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ProviderErrorCode::provider_unavailable);
  EXPECT_EQ(read_file(adopted), "first");
  EXPECT_EQ(read_file(t / "KELVO-VEXLOR-SETUP.json"), "second");
}

TEST(ApplyEffects, CarryStateReplacesTheEightFactsAndLeavesWrittenPaths) {
  Applied applied;
  applied.setup_id = "caller/setup";
  applied.bundle_digest = "sha256:caller";
  applied.written_paths = {"kept"};
  ProviderState state;
  state.setup_stable_id = "team/base";
  state.setup_definition_digest = "sha256:def";
  state.setup_version = "1.2.0";
  state.component_refs = {"skill:a"};
  state.bundle_format = "kelvo-bundle/1";
  state.artifact_digest = "sha256:art";
  // The identity facts come from the state whether they are set or not. The state has no bundle
  // digest, so the caller's sha256:caller becomes nullopt, while written_paths keeps "kept".
  carry_state_into_applied(applied, state);
  EXPECT_EQ(applied.setup_id, "team/base");
  EXPECT_EQ(applied.setup_definition_digest, "sha256:def");
  EXPECT_EQ(applied.setup_version, "1.2.0");
  EXPECT_EQ(applied.setup_version_passport_digest, std::nullopt);
  EXPECT_EQ(applied.component_refs, std::vector<std::string>{"skill:a"});
  EXPECT_EQ(applied.bundle_format, "kelvo-bundle/1");
  EXPECT_EQ(applied.bundle_digest, std::nullopt);
  EXPECT_EQ(applied.artifact_digest, "sha256:art");
  EXPECT_EQ(applied.written_paths, std::vector<std::string>{"kept"});
}

// A slot captured from the target as the executor captures it.
std::string capture_slot(const Target& t, const std::vector<std::string>& entries, std::optional<ProviderState> state,
                         std::optional<std::string> setup_id) {
  // The context names a backup with a fixed operation id and a precondition digest of sha256:
  // followed by 64 'a' characters. written_paths follow the state when one is given.
  CaptureContext context;
  context.operation = "backup";
  context.operation_id = "operation_000000000000000000000001";
  context.precondition_digest = "sha256:" + std::string(64, 'a');
  context.setup_id = std::move(setup_id);
  if (state) context.written_paths = state->written_paths;
  context.provider_state = std::move(state);
  auto reference = capture_backup_payload(t.pool, t.root, entries, context);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. A failed
  // capture returns "", and the caller goes on with an empty reference.
  EXPECT_TRUE(reference) << reference.error().message;
  return reference.value_or("");
}

// The payload holds the person's own skill beside the recorded ones: it is
// put back, and only what the slot recorded counts as written.
TEST(ApplyEffects, RestoreOfAPlainSlotPutsFilesBackWholeAndReturnsTheSlotsRecordedPaths) {
  Target t;
  write_file(t / "settings.json", R"({"theme":"dark"})", 0600);
  write_file(t / "skills/b/SKILL.md", "b", 0755);
  write_file(t / "skills/a/SKILL.md", "a", 0644);
  write_file(t / "skills/mine/SKILL.md", "mine", 0640);
  ProviderState before;
  before.canonical_target = t.root;
  before.setup_stable_id = "team/before";
  before.bundle_digest = "sha256:before";
  before.written_paths = {"settings.json", "skills/a/SKILL.md", "skills/b/SKILL.md"};
  // The source slot holds settings.json and skills as they are now, with a state recording three
  // paths under team/before and no ledger.
  const std::string source = capture_slot(t, {"settings.json", "skills"}, before, "team/before");

  // A later install changed and added files and recorded them.
  write_file(t / "settings.json", R"({"theme":"light","x":1})", 0644);
  write_file(t / "skills/b/SKILL.md", "changed", 0644);
  write_file(t / "skills/c/SKILL.md", "added", 0644);
  write_file(t.ledger(), R"({"settings.json":["x"]})");
  t.record({"settings.json", "skills/c/SKILL.md"});
  // The change's own capture is taken after the later install, just as an apply takes its capture
  // before the effect.
  const std::string captured = capture_slot(t, {"settings.json", "skills"}, std::nullopt, std::nullopt);

  EffectContext context = t.context();
  context.captured_slot = captured;
  // Runs once naming the source slot and once naming none, expecting the same written paths, tree
  // and identity from each pass.
  for (const std::optional<std::string>& named : {std::optional<std::string>(source), std::optional<std::string>()}) {
    Applied applied;
    applied.setup_id = "caller";
    auto written = perform_effect(context, RestoreEffect{named}, applied);
    ASSERT_TRUE(written) << written.error().message;
    // The written paths are the slot's three recorded ones. skills/mine comes back in the tree but
    // is not counted.
    EXPECT_EQ(*written, (std::vector<std::string>{"settings.json", "skills/a/SKILL.md", "skills/b/SKILL.md"}));
    EXPECT_EQ(tree_of(t.root), (Tree{{"settings.json", {R"({"theme":"dark"})", 0600}},
                                     {"skills/a/SKILL.md", {"a", 0644}},
                                     {"skills/b/SKILL.md", {"b", 0755}},
                                     {"skills/mine/SKILL.md", {"mine", 0640}}}));
    // Applied takes the slot's setup id and bundle digest in place of the caller's.
    EXPECT_EQ(applied.setup_id, "team/before");
    EXPECT_EQ(applied.bundle_digest, "sha256:before");
    // The source slot was taken without a ledger: none names members now.
    EXPECT_EQ(t.ledger_bytes(), std::nullopt);
    // Records what was written, so the second pass starts from the state the first one left.
    t.record(*written);
  }
}

// A reset removes whole folders and a restore puts a slot's folders back:
// a file the person puts or edits in such a folder after the change took
// its capture is neither removed nor written over. The change refuses
// naming it and it stays as the person left it; untouched, the same change
// goes through.
TEST(ApplyEffects, AWholeFolderWrittenOrRemovedSparesWhatChangedAfterTheCapture) {
  struct Case {
    const char* name;
    std::function<std::string(const Target&)> prepare;  // the slot a restore puts back, else ""
    std::string person;                                 // the file the person writes after the capture
    std::vector<std::string> covered;
    std::function<void(const Target&)> untouched;       // what the change leaves when nobody writes
  };
  // The reset cases cover every name the provider owns at scope none; the restore case covers
  // skills only.
  std::vector<std::string> surface;
  for (std::string_view name : owned_surface_names(provider_descriptor(), TargetScope::none)) {
    surface.emplace_back(name);
  }
  const std::vector<Case> cases = {
      {"reset, a file put into an owned folder",
       [](const Target& t) {
         // A reset case returns no source slot, and this empty string selects the reset below.
         write_file(t / "skills/a/SKILL.md", "a", 0644);
         return std::string();
       },
       "skills/a/typed.md", surface, [](const Target& t) { EXPECT_FALSE(exists(t / "skills")); }},
      {"reset, an owned file edited",
       [](const Target& t) {
         write_file(t / "skills/a/SKILL.md", "a", 0644);
         return std::string();
       },
       "skills/a/SKILL.md", surface, [](const Target& t) { EXPECT_FALSE(exists(t / "skills")); }},
      {"restore of a slot holding a folder, a file in it edited",
       [](const Target& t) {
         write_file(t / "skills/mine/SKILL.md", "mine", 0640);
         // The source slot keeps "mine". The edit to "later" lands before the change's own
         // capture, so when nobody writes afterwards the restore brings "mine" back.
         const std::string source = capture_slot(t, {"skills"}, std::nullopt, std::nullopt);
         write_file(t / "skills/mine/SKILL.md", "later", 0640);
         return source;
       },
       "skills/mine/SKILL.md", {"skills"},
       [](const Target& t) { EXPECT_EQ(read_file(t / "skills/mine/SKILL.md"), "mine"); }},
  };
  for (const Case& c : cases) {
    // Each case runs once untouched and once with the person's file written between the capture
    // and the change.
    for (const bool written_after : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (written_after ? ", written after the capture" : ", untouched"));
      Target t;
      const std::string source = c.prepare(t);
      // The change's own capture of the covered entries, against which the content comparison is
      // made.
      const std::string captured = capture_slot(t, c.covered, std::nullopt, std::nullopt);
      const std::string typed = "typed after the capture\n";
      if (written_after) write_file(t / c.person, typed, 0644);
      // Built from the captured slot's payload directory and the covered entries. RunningChange
      // holds it only inside the braces around the effect.
      CapturedContent capture = CapturedContent::of_capture(t.root, t.state() + "/backups/" + captured + "/payload",
                                                            c.covered);
      EffectContext context = t.context();
      context.captured_slot = captured;
      Applied applied;
      ProviderResult<std::vector<std::string>> done;
      {
        RunningChange running(capture);
        // An empty source selects a reset; otherwise the named slot is restored.
        done = source.empty() ? perform_effect(context, ResetEffect{}, applied)
                              : perform_effect(context, RestoreEffect{source}, applied);
      }
      if (!written_after) {
        ASSERT_TRUE(done) << done.error().message;
        c.untouched(t);
        continue;
      }
      // When the file was written after the capture, the change refuses, naming it, and the
      // person's bytes are still there.
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().message.find(" was written to while this change ran"), std::string::npos)
          << done.error().message;
      EXPECT_EQ(read_file(t / c.person), typed);
    }
  }
}

TEST(ApplyEffects, RestoreOfANativeSlotReturnsTheTargetToItsSnapshot) {
  Target t;
  write_file(t / "settings.json", R"({"theme":"dark"})", 0600);
  write_file(t / "hooks/h.sh", "#!/bin/sh", 0755);
  write_file(t / ".credentials.json", "secret", 0600);
  // Measures the whole native state, private entries included, and captures it as a native slot
  // that records settings.json as written.
  auto measured = measure_native_state(t.root, TargetScope::none);
  ASSERT_TRUE(measured) << measured.error().message;
  CaptureContext capture;
  capture.operation = "backup";
  capture.operation_id = "operation_000000000000000000000001";
  capture.precondition_digest = "sha256:" + std::string(64, 'a');
  capture.written_paths = {"settings.json"};
  auto source = capture_native_payload(t.pool, t.root, *measured, capture);
  ASSERT_TRUE(source) << source.error().message;

  // After the capture, settings changes in bytes and mode, a skill is added, a hook is removed and
  // the credentials are rotated.
  write_file(t / "settings.json", R"({"theme":"light"})", 0644);
  write_file(t / "skills/new/SKILL.md", "new", 0644);
  std::filesystem::remove(t / "hooks/h.sh");
  write_file(t / ".credentials.json", "rotated", 0600);

  Applied applied;
  auto written = perform_effect(t.context(), RestoreEffect{*source}, applied);
  ASSERT_TRUE(written) << written.error().message;
  // The written paths are the capture's recorded ones, not every path restored.
  EXPECT_EQ(*written, std::vector<std::string>{"settings.json"});
  // The snapshot comes back: settings with mode 0600, the hook restored and the new skill removed.
  // The credentials keep "rotated".
  EXPECT_EQ(tree_of(t.root), (Tree{{"settings.json", {R"({"theme":"dark"})", 0600}},
                                   {"hooks/h.sh", {"#!/bin/sh", 0755}},
                                   {".credentials.json", {"rotated", 0600}}}));
}

TEST(ApplyEffects, RefusalsLeaveTheTargetAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const Target&)> prepare;
    std::function<ApplyEffect(const Target&)> effect;
    TargetScope scope;
    bool refused_before_capture;  // check_effect_payload refuses it too
    std::function<std::string(const Target&)> message;
    std::optional<ProviderErrorCode> code;
  };
  // Each setup case writes its home under dir and returns this same effect, so the prepare step
  // alone decides what the home holds.
  const auto home = [](const Target& t) { return ApplyEffect(WriteSetupEffect{"team/x", t.dir / "home", nullptr}); };
  const std::vector<Case> cases = {
      {"a setup file beside the namespaces",
       [](const Target& t) {
         // notes.txt at the home's top is not an owned name, so it is refused as
         // unsupported_native_surface before anything is written.
         write_file(t.dir / "home/VEXLOR.md", "# x");
         write_file(t.dir / "home/skills/deep/a.md", "a");
         write_file(t.dir / "home/notes.txt", "n");
       },
       home, TargetScope::none, true,
       [](const Target&) { return "setup team/x writes notes.txt, which is outside the surface " + kProvider + " owns"; },
       ProviderErrorCode::unsupported_native_surface},
      {"a setup directory outside the namespaces, even empty", [](const Target& t) { make_dir(t.dir / "home/extra"); },
       home, TargetScope::none, true,
       [](const Target&) { return "setup team/x writes extra, which is outside the surface " + kProvider + " owns"; },
       ProviderErrorCode::unsupported_native_surface},
      {"a setup reaching past a project's surface", [](const Target& t) { write_file(t.dir / "home/skills/a.md", "a"); },
       home, TargetScope::project, true,
       [](const Target&) {
         // A project owns no skills namespace, so the setup's top-level skills is named as outside
         // its surface.
         return "setup team/x writes skills, which is outside the surface " + kProvider + " owns";
       },
       ProviderErrorCode::unsupported_native_surface},
      {"a link in the setup payload",
       [](const Target& t) {
         // home/skills/a.md is a link to a file beside the home. It is refused as escaping the
         // payload rather than followed.
         write_file(t.dir / "elsewhere.md", "x");
         make_dir(t.dir / "home/skills");
         make_link(t.dir / "elsewhere.md", t.dir / "home/skills/a.md");
       },
       home, TargetScope::none, true,
       [](const Target& t) { return t.dir / "home/skills/a.md" + " escaped the setup payload"; },
       ProviderErrorCode::provider_unavailable},
      {"a setup home that cannot be listed", [](const Target&) {}, home, TargetScope::none, true,
       [](const Target& t) { return "cannot list " + t.dir / "home" + ": "; }, ProviderErrorCode::provider_unavailable},
      {"a bundle written through a link on the way",
       [](const Target& t) {
         // The target's skills is a link to a directory outside. The check before capture passes
         // and the write refuses. The empty expected message lets any message match, while the
         // outside tree is compared unchanged.
         make_dir(t.dir / "outside");
         make_link(t.dir / "outside", t / "skills");
       },
       [](const Target&) { return ApplyEffect(WriteBundleEffect{payload({{"skills/a/SKILL.md", {"a", 0644}}})}); },
       TargetScope::none, false, [](const Target&) { return std::string(); }, std::nullopt},
      // What the write over the target refuses, for a setup as for a bundle.
      {"a setup over settings that do not parse",
       [](const Target& t) {
         write_file(t.dir / "home/settings.json", R"({"a":1})");
         // The target's settings.json has a trailing comma, so the merge is refused rather than
         // the file being overwritten.
         write_file(t / "settings.json", R"({"a":1,})");
       },
       home, TargetScope::none, true,
       [](const Target& t) {
         return t / "settings.json" + " does not parse as JSON; refused rather than overwriting it whole";
       },
       ProviderErrorCode::provider_unavailable},
      {"a bundle over settings that do not parse", [](const Target& t) { write_file(t / "settings.json", ""); },
       [](const Target&) { return ApplyEffect(WriteBundleEffect{payload({{"settings.json", {R"({"a":1})", 0644}}})}); },
       TargetScope::none, true,
       [](const Target& t) {
         return t / "settings.json" + " does not parse as JSON; refused rather than overwriting it whole";
       },
       ProviderErrorCode::provider_unavailable},
      {"a setup over recorded settings whose members are to be taken out",
       [](const Target& t) {
         write_file(t.dir / "home/settings.json", R"({"b":1})");
         // "[1]" parses but is not an object, so the recorded member a cannot be taken out, and
         // the file is not removed whole.
         write_file(t / "settings.json", "[1]");
         write_file(t.ledger(), R"({"settings.json":["a"]})");
         t.record({"settings.json"}, "team/old");
       },
       home, TargetScope::none, true,
       [](const Target& t) {
         return t / "settings.json" + " does not parse as a JSON object; refused rather than removing it whole";
       },
       ProviderErrorCode::provider_unavailable},
      {"a bundle keeping every recorded member of settings that do not parse",
       [](const Target& t) {
         write_file(t / "settings.json", "{\"a\":\"\\ud800\"}");
         write_file(t.ledger(), R"({"settings.json":["a"]})");
         t.record({"settings.json"}, "team/old");
       },
       [](const Target&) { return ApplyEffect(WriteBundleEffect{payload({{"settings.json", {R"({"a":2})", 0644}}})}); },
       TargetScope::none, true,
       [](const Target& t) {
         return t / "settings.json" + " does not parse as JSON; refused rather than overwriting it whole";
       },
       ProviderErrorCode::provider_unavailable},
      {"a setup over an instruction file with ambiguous markers",
       [](const Target& t) {
         write_file(t.dir / "home/VEXLOR.md", "# new\n");
         // An end marker with no begin marker makes the region ambiguous.
         write_file(t / "VEXLOR.md", ":::end-zotrel\n");
       },
       home, TargetScope::none, true,
       [](const Target& t) { return "instruction surface " + t / "VEXLOR.md" + " has ambiguous markers"; },
       ProviderErrorCode::provider_unavailable},
      {"a bundle withdrawing a recorded instruction file that is no UTF-8",
       [](const Target& t) {
         // "#" and the space are bytes 0 and 1, so the 0xff byte makes the read fail at byte 2, as
         // the expected message says.
         write_file(t / "VEXLOR.md", "# \xff\n");
         t.record({"VEXLOR.md"}, "team/old");
       },
       [](const Target&) { return ApplyEffect(WriteBundleEffect{payload({{"skills/a/SKILL.md", {"a", 0644}}})}); },
       TargetScope::none, true,
       [](const Target& t) {
         return "cannot read instruction surface " + t / "VEXLOR.md" + ": invalid UTF-8 at byte 2";
       },
       ProviderErrorCode::provider_unavailable},
      {"a setup whose instruction file is no UTF-8",
       [](const Target& t) { write_file(t.dir / "home/VEXLOR.md", "# \xc3\n"); }, home, TargetScope::none, true,
       [](const Target& t) { return "instruction surface " + t / "VEXLOR.md" + " is not UTF-8: "; },
       ProviderErrorCode::provider_unavailable},
      {"a bundle over an instruction file that is a directory",
       [](const Target& t) { make_dir(t / "VEXLOR.md"); },
       [](const Target&) { return ApplyEffect(WriteBundleEffect{payload({{"VEXLOR.md", {"# new\n", 0644}}})}); },
       TargetScope::none, true,
       [](const Target& t) { return t / "VEXLOR.md" + " is a directory; no effect was made: move it aside"; },
       ProviderErrorCode::provider_unavailable},
      {"end states written through a link on the way",
       [](const Target& t) {
         make_dir(t.dir / "outside");
         // agents links outside. As in the bundle case, only the effect itself refuses the write
         // through it.
         make_link(t.dir / "outside", t / "agents");
       },
       [](const Target&) { return ApplyEffect(RemoveWithEndStateEffect{payload({{"agents/a.md", {"a", 0644}}})}); },
       TargetScope::none, false, [](const Target&) { return std::string(); }, std::nullopt},
      {"a patch planned against an absent file that has appeared empty",
       [](const Target& t) { write_file(t / "VEXLOR.md", ""); },
       [](const Target&) { return ApplyEffect(PatchInstructionRegionEffect{instruction("# new", std::nullopt)}); },
       TargetScope::none, true,
       [](const Target&) { return std::string("the instruction surface changed after the plan; no effect was made"); },
       ProviderErrorCode::stale},
      {"a detach of a file whose bytes changed", [](const Target& t) { write_file(t / "VEXLOR.md", "edited"); },
       [](const Target&) { return ApplyEffect(DetachInstructionRegionEffect{instruction("", "planned")}); },
       TargetScope::none, true,
       [](const Target&) { return std::string("the instruction surface changed after the plan; no effect was made"); },
       ProviderErrorCode::stale},
      {"an instruction file that is a FIFO is refused without blocking",
       [](const Target& t) { make_fifo(t / "VEXLOR.md"); },
       [](const Target&) { return ApplyEffect(PatchInstructionRegionEffect{instruction("# new", "")}); },
       TargetScope::none, true,
       [](const Target& t) { return "cannot re-read instruction surface " + t / "VEXLOR.md" + ": "; },
       ProviderErrorCode::provider_unavailable},
  };
  for (const Case& c : cases) {
    Target t;
    // A file no case touches, present in every before tree.
    write_file(t / "VEXLOR.md.keep", "untouched");
    c.prepare(t);
    const Tree before = tree_of(t.root);
    // Cases that link outside the target get their outside tree snapshotted, so a write through
    // the link can be seen not to land.
    const Tree outside_before = exists(t.dir / "outside") ? tree_of(t.dir / "outside") : Tree{};
    const ApplyEffect effect = c.effect(t);
    auto checked = check_effect_payload(t.root, c.scope, t.pool, effect);
    // The check before capture must refuse exactly the cases marked as refused before capture.
    EXPECT_EQ(checked.has_value(), !c.refused_before_capture) << c.name;
    Applied applied;
    auto performed = perform_effect(t.context(c.scope), effect, applied);
    ASSERT_FALSE(performed) << c.name;
    const std::string want = c.message(t);
    // Prefix match: expected messages ending in ": " leave the OS error text open, and an empty
    // expectation accepts any message.
    EXPECT_TRUE(performed.error().message.starts_with(want)) << c.name << ": " << performed.error().message;
    if (c.code) {
      EXPECT_EQ(performed.error().code, c.code) << c.name;
    }
    // The two messages, the two codes and the unchanged tree are compared only when the check
    // refused.
    if (c.refused_before_capture && !checked) {
      // Before the capture a refusal can also say that nothing changed.
      std::string said = checked.error().message;
      // Drops the check's trailing kNoEffect only when perform_effect's message lacks it.
      if (said.ends_with(kNoEffect) && !performed.error().message.ends_with(kNoEffect)) {
        said.resize(said.size() - kNoEffect.size());
      }
      EXPECT_EQ(said, performed.error().message) << c.name;
      EXPECT_EQ(checked.error().code, performed.error().code) << c.name;
      EXPECT_EQ(tree_of(t.root), before) << c.name;
    }
    if (exists(t.dir / "outside")) {
      EXPECT_EQ(tree_of(t.dir / "outside"), outside_before) << c.name;
    }
  }
}

// The check before the capture refuses no write the effect would make: a
// file the withdrawal takes whole, or one the write never reaches, may be
// anything.
TEST(ApplyEffects, WhatTheWriteTakesPassesTheCheckBeforeTheCapture) {
  struct Case {
    const char* name;
    std::function<void(const Target&)> prepare;
    std::function<ApplyEffect(const Target&)> effect;
    std::string path;
    std::string want;
  };
  // In every setup case the home brings settings.json with {"b":2}.
  const auto setup = [](const Target& t) {
    write_file(t.dir / "home/settings.json", R"({"b":2})");
    return ApplyEffect(WriteSetupEffect{"team/x", t.dir / "home", nullptr});
  };
  const auto bundle = [](const Target&) {
    return ApplyEffect(WriteBundleEffect{payload({{"skills/a/SKILL.md", {"a", 0644}}})});
  };
  const std::vector<Case> cases = {
      {"recorded settings without an entry go whole",
       [](const Target& t) {
         // With no ledger entry, no members are recorded, so the unparseable "{" is replaced whole
         // by the home's {"b":2}.
         write_file(t / "settings.json", "{");
         t.record({"settings.json"});
       },
       setup, "settings.json", R"({"b":2})"},
      {"recorded settings with an entry of no names go whole",
       [](const Target& t) {
         write_file(t / "settings.json", "");
         // An entry that names no members likewise takes the empty file whole.
         write_file(t.ledger(), R"({"settings.json":[]})");
         t.record({"settings.json"});
       },
       setup, "settings.json", R"({"b":2})"},
      {"recorded members taken out, then merged",
       [](const Target& t) {
         // The recorded a comes out, the user's u stays and b merges in, giving {"u":0,"b":2}.
         write_file(t / "settings.json", R"({"a":1,"u":0})");
         write_file(t.ledger(), R"({"settings.json":["a"]})");
         t.record({"settings.json"});
       },
       setup, "settings.json", R"({"u":0,"b":2})"},
      {"settings the bundle does not write", [](const Target& t) { write_file(t / "settings.json", "{} // c"); },
       bundle, "settings.json", "{} // c"},
      {"an instruction file nothing writes or records",
       [](const Target& t) { write_file(t / "VEXLOR.md", ":::begin-zotrel\n"); }, bundle, "VEXLOR.md",
       ":::begin-zotrel\n"},
  };
  for (const Case& c : cases) {
    Target t;
    c.prepare(t);
    const ApplyEffect effect = c.effect(t);
    // The check must pass every case that the write itself completes.
    auto checked = check_effect_payload(t.root, TargetScope::none, t.pool, effect);
    EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    Applied applied;
    auto performed = perform_effect(t.context(), effect, applied);
    ASSERT_TRUE(performed) << c.name << ": " << performed.error().message;
    // The last two cases expect the file byte for byte as prepared, since the bundle writes
    // neither file.
    EXPECT_EQ(read_file(t / c.path), c.want) << c.name;
  }
}

TEST(ApplyEffects, RestorePayloadOutsideTheScopesSurfaceIsRefusedBeforeTheCapture) {
  struct Case {
    const char* name;
    std::vector<std::string> payload_files;
    TargetScope scope;
    std::optional<std::string> outside;
  };
  const std::vector<Case> cases = {
      {"a file beside the namespaces", {"skills/a.md", "notes.txt"}, TargetScope::none, "notes.txt"},
      {"the provider's own state name", {"KELVO-VEXLOR-PROVIDER.json"}, TargetScope::user_root,
       "KELVO-VEXLOR-PROVIDER.json"},
      {"a namespace a project does not own", {"VEXLOR.md", "skills/a.md"}, TargetScope::project, "skills"},
      {"only owned entries", {"VEXLOR.md", "skills/a.md"}, TargetScope::none, std::nullopt},
  };
  for (const Case& c : cases) {
    Target t;
    // An empty capture gives a fresh slot; each case then places its files straight into that
    // slot's payload.
    const std::string reference = capture_slot(t, {}, std::nullopt, std::nullopt);
    const std::string payload_dir = t.pool.path + "/" + reference + "/payload";
    for (const std::string& file : c.payload_files) write_file(payload_dir + "/" + file, "x");
    auto checked = check_effect_payload(t.root, c.scope, t.pool, RestoreEffect{reference});
    Applied applied;
    auto performed = perform_effect(t.context(c.scope), RestoreEffect{reference}, applied);
    // A payload of owned entries only passes both the check and the restore.
    if (!c.outside) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
      EXPECT_TRUE(performed) << c.name << ": " << performed.error().message;
      continue;
    }
    // The refusal names the top-level entry that lies outside the surface. In the project case
    // that is skills, not skills/a.md.
    const std::string want =
        "the payload of backup " + reference + " records \"" + *c.outside + "\", which is outside the surface " +
        kProvider + " owns; nothing was changed: restore another backup, or set backup " + reference +
        " aside if vexlor-setup-system did not write it";
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, want) << c.name;
    EXPECT_EQ(checked.error().code, ProviderErrorCode::unsupported_native_surface) << c.name;
    ASSERT_FALSE(performed) << c.name;
    EXPECT_EQ(performed.error().message, want) << c.name;
    // After the refusal the target is still empty.
    EXPECT_EQ(tree_of(t.root), Tree{}) << c.name;
  }
}

TEST(ApplyEffects, UnreadablePayloadEntriesAreRefusedWithoutBlocking) {
  Target t;
  const std::string reference = capture_slot(t, {}, std::nullopt, std::nullopt);
  const std::string payload_dir = t.pool.path + "/" + reference + "/payload";
  // A FIFO where the payload's settings.json should be is refused as unreadable, and nothing
  // reaches the target.
  make_fifo(payload_dir + "/settings.json");
  auto written = write_payload_tree(t.root, payload_dir, TargetScope::none, KeyMerge::off);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "cannot read " + payload_dir + "/settings.json");
  EXPECT_EQ(written.error().code, ProviderErrorCode::provider_unavailable);
  EXPECT_FALSE(exists(t / "settings.json"));

  // A payload directory that does not exist is refused as unlistable.
  auto missing = write_payload_tree(t.root, t.dir / "no-payload", TargetScope::none, KeyMerge::off);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot list " + t.dir / "no-payload");
}

// Whether path is at or beneath one of the entries.
bool covered_by(const std::string& path, const std::vector<std::string>& entries) {
  // A prefix counts only when the next character is '/': "skills/a" is covered by "skills", but
  // "skillsx" is not. The index is in range whenever path is longer than entry, and an equal path
  // stops at the first test.
  return std::ranges::any_of(entries, [&](const std::string& entry) {
    return path == entry || (path.starts_with(entry) && path[entry.size()] == '/');
  });
}

// The capture an apply takes before the effect holds, or its write set
// names, every path the effect then changes: recovery can take each back.
TEST(ApplyEffects, EveryPathAnEffectChangesIsCapturedOrInTheRecordedWriteSet) {
  struct Case {
    const char* name;
    std::function<void(const Target&)> prepare;
    std::function<ApplyEffect(const Target&)> effect;
  };
  // A target with recorded and user-owned files side by side, so each effect has both kinds to
  // change.
  const auto installed = [](const Target& t) {
    write_file(t / "settings.json", R"({"a":1,"user":2})", 0644);
    write_file(t / "skills/old/SKILL.md", "old", 0644);
    write_file(t / "skills/users/SKILL.md", "user's own", 0644);
    write_file(t / "agents/unrecorded.md", "user's own", 0644);
    write_file(t.ledger(), R"({"settings.json":["a"]})");
    t.record({"settings.json", "skills/old/SKILL.md"});
  };
  const std::vector<Case> cases = {
      {"write_bundle", installed,
       [](const Target&) {
         return ApplyEffect(WriteBundleEffect{payload({{"settings.json", {R"({"b":1})", 0644}},
                                                       {"skills/users/SKILL.md", {"over", 0644}},
                                                       {"skills/new/deep/SKILL.md", {"new", 0644}},
                                                       {"agents/unrecorded.md", {"over", 0644}},
                                                       {"rules/r.md", {"r", 0644}}})});
       }},
      {"write_setup",
       [&](const Target& t) {
         installed(t);
         write_file(t.dir / "home/skills/new/SKILL.md", "new");
         write_file(t.dir / "home/agents/unrecorded.md", "over");
         write_file(t.dir / "home/settings.json", R"({"c":3})");
       },
       [](const Target& t) { return ApplyEffect(WriteSetupEffect{"team/x", t.dir / "home", nullptr}); }},
      {"remove_with_end_state", installed,
       [](const Target&) {
         return ApplyEffect(RemoveWithEndStateEffect{
             payload({{"agents/unrecorded.md", {"end", 0644}}, {"commands/c/new.md", {"end", 0644}}})});
       }},
      {"restore",
       [&](const Target& t) {
         installed(t);
         // The restore case writes its slot's payload by hand. The effect below names
         // slot-000000000001, the reference this case expects that one capture to get.
         const std::string reference = capture_slot(t, {}, std::nullopt, std::nullopt);
         const std::string payload_dir = t.pool.path + "/" + reference + "/payload";
         write_file(payload_dir + "/skills/users/SKILL.md", "restored");
         write_file(payload_dir + "/skills/fresh/x/SKILL.md", "restored");
         write_file(payload_dir + "/agents/unrecorded.md", "restored");
       },
       [](const Target&) { return ApplyEffect(RestoreEffect{std::string("slot-000000000001")}); }},
      {"patch_instruction_region", [](const Target& t) { write_file(t / "VEXLOR.md", "# user"); },
       [](const Target&) { return ApplyEffect(PatchInstructionRegionEffect{instruction("# new", "# user")}); }},
      {"reset", installed, [](const Target&) { return ApplyEffect(ResetEffect{}); }},
  };
  for (const Case& c : cases) {
    Target t;
    c.prepare(t);
    const ApplyEffect effect = c.effect(t);
    auto recorded = load_recorded_ownership(provider_descriptor(), t.root, TargetScope::none);
    ASSERT_TRUE(recorded) << c.name;
    // Derives, as an apply does, what the effect will touch, then the entries to capture and the
    // write set.
    auto facts = capture_effect_of(t.root, TargetScope::none, t.pool, effect);
    ASSERT_TRUE(facts) << c.name << ": " << facts.error().message;
    auto entries = list_capture_entries(t.root, TargetScope::none, *recorded, *facts);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().message;
    auto write_set = list_effect_write_set(*facts);
    ASSERT_TRUE(write_set) << c.name;
    CaptureContext context;
    context.operation = "install";
    context.operation_id = "operation_000000000000000000000002";
    context.precondition_digest = "sha256:" + std::string(64, 'a');
    context.write_set = *write_set;
    auto captured = capture_backup_payload(t.pool, t.root, *entries, context);
    ASSERT_TRUE(captured) << c.name << ": " << captured.error().message;
    // The slot's record supplies the write set stored with the capture. Each value() call throws
    // when there is nothing to unwrap.
    auto record = read_slot_record(t.pool.path + "/" + *captured).value().value();
    const std::string payload_dir = t.pool.path + "/" + *captured + "/payload";

    const Tree before = tree_of(t.root);
    EffectContext effect_context = t.context();
    effect_context.captured_slot = *captured;
    Applied applied;
    auto performed = perform_effect(effect_context, effect, applied);
    ASSERT_TRUE(performed) << c.name << ": " << performed.error().message;
    const Tree after = tree_of(t.root);
    // A path counts as changed when it vanished, differs in bytes or mode, or is new.
    std::vector<std::string> changed;
    for (const auto& [path, file] : before) {
      if (!after.contains(path) || after.at(path) != file) changed.push_back(path);
    }
    for (const auto& [path, file] : after) {
      if (!before.contains(path)) changed.push_back(path);
    }
    EXPECT_FALSE(changed.empty()) << c.name;
    const std::vector<std::string> recorded_write_set = record.write_set.value_or(std::vector<std::string>{});
    for (const std::string& path : changed) {
      // A path counts as captured when the payload holds it with the bytes it had before the
      // effect. Modes are not compared here.
      const bool in_payload = exists(payload_dir + "/" + path) && before.contains(path) &&
                              read_file(payload_dir + "/" + path) == before.at(path).first;
      // A path that was not captured must be new and lie at or beneath a write-set entry, so that
      // recovery can remove it.
      EXPECT_TRUE(in_payload || (!before.contains(path) && covered_by(path, recorded_write_set)))
          << c.name << ": " << path << " changed but is neither captured nor in the write set";
    }
  }
}


// A file an effect writes whole appears under its final mode: the staging
// file has it before it is renamed into place, so no reader ever sees the
// new bytes under another mode and nothing is changed after the rename.
TEST(ApplyEffects, AFileWrittenWholeHasItsModeBeforeItIsRenamedIntoPlace) {
  struct Case {
    const char* name;
    std::function<void(const Target&)> prepare;
    std::function<ApplyEffect(const Target&)> effect;
    int want_mode;
  };
  const auto user_file = [](const Target& t) { write_file(t / "agents/run.sh", "old", 0600); };
  const std::vector<Case> cases = {
      {"write_bundle of a new file", [](const Target&) {},
       [](const Target&) { return ApplyEffect(WriteBundleEffect{payload({{"agents/run.sh", {"new", 0750}}})}); },
       0750},
      {"write_bundle over a file of another mode", user_file,
       [](const Target&) { return ApplyEffect(WriteBundleEffect{payload({{"agents/run.sh", {"new", 0755}}})}); },
       0755},
      {"remove_with_end_state over a file of another mode", user_file,
       [](const Target&) {
         return ApplyEffect(RemoveWithEndStateEffect{payload({{"agents/run.sh", {"new", 0640}}})});
       },
       0640},
      {"write_setup of a file with its payload mode", [](const Target& t) {
         write_file(t.dir / "home/agents/run.sh", "new", 0700);
       },
       [](const Target& t) { return ApplyEffect(WriteSetupEffect{"team/x", t.dir / "home", nullptr}); }, 0700},
  };
  for (const Case& c : cases) {
    Target t;
    c.prepare(t);
    const ApplyEffect effect = c.effect(t);
    // The staging file sits in the same directory as its target, under a hidden .staging name.
    const std::string staging = t / "agents/.run.sh.staging";
    // Stays -1 if the hook never runs.
    int staged_mode = -1;
    Applied applied;
    ProviderResult<std::vector<std::string>> done;
    {
      // The fault fires when perform_effect renames, running the hook first, which records the
      // staging file's mode at that moment.
      os::ScopedFault hook({.call = os::Call::rename,
                            .action = os::FaultAction::run_hook,
                            .hook = [&] { staged_mode = mode_of(staging); }});
      done = perform_effect(t.context(), effect, applied);
      // A fault still pending would mean that no rename took place.
      EXPECT_FALSE(os::fault_pending()) << c.name << ": nothing was renamed";
    }
    ASSERT_TRUE(done) << c.name << ": " << done.error().message;
    EXPECT_EQ(staged_mode, c.want_mode) << c.name << ": the staging file's mode before its rename";
    EXPECT_EQ(mode_of(t / "agents/run.sh"), c.want_mode) << c.name;
    EXPECT_EQ(read_file(t / "agents/run.sh"), "new") << c.name;
    // The staging name is gone once the file is renamed into place.
    EXPECT_FALSE(exists(staging)) << c.name;
  }
}

// The files a bundle install wrote are known by the digests of the bytes now
// in them, merged JSON included, and by the stamps they have in place; the
// bundle's own digests are taken for files written as they are.
TEST(ApplyEffects, ABundleWriteKnowsEachFileByTheDigestOfItsBytesInPlace) {
  Target t;
  write_file(t / "settings.json", R"({"user":1})");
  PayloadFiles files = payload({{"settings.json", {R"({"theme":"dark"})", 0644}},
                                {"skills/a/SKILL.md", {"# A\n", 0644}},
                                {"commands/run.sh", {"#!/bin/sh\n", 0755}}});
  // Every digest starts as the digest of the file's bytes; run.sh then gets a declared digest that
  // matches no bytes.
  for (auto& [path, file] : files.files) file.digest = digest_bytes(file.bytes);
  files.files.at("commands/run.sh").digest = "sha256:declared";  // taken as declared, never recomputed
  KnownDigests known;
  auto written = write_bundle_files(t.root, files, TargetScope::none, &known);
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_EQ(known.size(), 3u);
  // settings.json was merged with the user's member, so its known digest is of the merged bytes in
  // place, not of the bundle's bytes.
  EXPECT_EQ(known.at("settings.json").digest, digest_bytes(read_file(t / "settings.json")));
  EXPECT_NE(read_file(t / "settings.json"), R"({"theme":"dark"})");  // merged into the user's file
  EXPECT_EQ(known.at("skills/a/SKILL.md").digest, digest_bytes("# A\n"));
  EXPECT_EQ(known.at("commands/run.sh").digest, "sha256:declared");
  for (const auto& [path, file] : known) {
    struct stat st {};
    // Each known stamp must equal what lstat now reports for the file in place.
    ASSERT_EQ(::lstat((t / path).c_str(), &st), 0) << path;
    EXPECT_EQ(file.stamp, FileStamp::of(st)) << path;
  }
}

}  // namespace
}  // namespace vss
