// Targets whose records someone else wrote: a cloned repository carrying a
// state directory, a slot, a provider state or a transaction directory of a
// stranger's making. Every command that reads them runs on a fresh copy of
// the planted target beside a sibling directory, under strace, and must
// leave the user's files and the sibling as they were, open nothing outside
// the target, end within seconds, and, when it refuses, say what lets the
// user out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "harness_runtime/backups/slot_record.hpp"
#include "maintenance_fixture.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "run_program.hpp"
#include "traced_run.hpp"
#include "setup_core/json/writer.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using apply_testing::read_text;
using apply_testing::tree_of;
using Tree = std::map<std::string, std::string>;

constexpr const char* kBackupSlot = "slot-000000000001";
constexpr const char* kProviderStateFile = "KELVO-VEXLOR-PROVIDER.json";
const std::string kDigest = "sha256:" + std::string(64, '0');

enum class Scope { project, global };

// A repository as a user cloned it, a directory of theirs beside it, and the
// inputs the commands read (a catalog).
struct Scene {
  testing::TempDir dir;
  std::string target;
  std::string outside;
  std::string inputs;
  Scope scope = Scope::global;

  explicit Scene(Scope s) : scope(s) {
    fs::create_directories(dir / "repo");
    target = fs::canonical(dir / "repo").string();
    outside = fs::canonical(dir.path()).string() + "/outside";
    inputs = fs::canonical(dir.path()).string() + "/inputs";
    testing::write_file(target + "/notes.txt", "the user's notes\n");
    testing::write_file(target + "/src/main.c", "int main(void) { return 0; }\n");
    testing::write_file(target + "/.git/HEAD", "ref: refs/heads/main\n");
    testing::write_file(target + "/VEXLOR.md", "# the user's own instructions\n");
    testing::write_file(target + "/settings.json", R"({"user":1})");
    testing::write_file(outside + "/secret.txt", "not the target's\n");
    testing::write_file(outside + "/VEXLOR.md", "# elsewhere\n");
    maintenance_testing::make_small_catalog(inputs + "/catalog");
  }

  [[nodiscard]] std::string state() const { return target + "/.vexlor-setup-system"; }
  [[nodiscard]] std::string slot() const { return state() + "/backups/" + kBackupSlot; }
};

// The files of the user's that no provider command may ever touch.
Tree user_files(const Scene& scene) {
  Tree files;
  for (const auto& [path, entry] : tree_of(scene.target)) {
    if (path == "notes.txt" || path.starts_with("src") || path.starts_with(".git") || path.ends_with("userown.md")) {
      files[path] = entry;
    }
  }
  return files;
}

void write_journal(const Scene& scene, std::string_view phase) {
  std::string journal = R"({"backup_ref":")" + std::string(kBackupSlot) + R"(","operation":"install","operation_id":)"
                        R"("operation_0123456789abcdef01234567","phase":")" +
                        std::string(phase) + R"(","plan_digest":")" + kDigest +
                        R"(","schema_version":1,"target_precondition_digest":")" + kDigest + "\"";
  if (scene.scope == Scope::project) journal += R"(,"target_scope":"project")";
  testing::write_file(scene.state() + "/journal.json", journal + "}");
}

ProviderState state_recording(const Scene& scene, std::vector<std::string> written_paths) {
  ProviderState state;
  state.canonical_target = scene.target;
  state.provider_id = "vexlor-setup-system";
  state.harness_id = "vexlor-code";
  state.target_identity_digest = kDigest;
  state.written_paths = std::move(written_paths);
  return state;
}

void write_scene_state(const Scene& scene, std::vector<std::string> written_paths) {
  ASSERT_TRUE(write_provider_state(state_recording(scene, std::move(written_paths)), scene.target));
}

// A completed slot as a stranger would write it: the record adjusted by
// edit, and the payload files given (a value starting with "->" makes a
// symbolic link to the rest).
void write_slot(const Scene& scene, const std::function<void(SlotRecord&)>& edit,
                const std::map<std::string, std::string>& payload = {}) {
  SlotRecord record;
  record.backup_ref = kBackupSlot;
  record.operation = "install";
  record.operation_id = "operation_0123456789abcdef01234567";
  record.target_identity_digest = kDigest;
  edit(record);
  auto object = build_slot_record_json(record);
  ASSERT_TRUE(object) << object.error().message;
  fs::create_directories(scene.slot() + "/payload");
  testing::write_file(scene.slot() + "/slot.json", json::to_compact_json(json::Value(std::move(*object))));
  for (const auto& [path, content] : payload) {
    const std::string at = scene.slot() + "/payload/" + path;
    if (content.starts_with("->")) {
      fs::create_directories(fs::path(at).parent_path());
      testing::make_link(content.substr(2), at);
    } else {
      testing::write_file(at, content);
    }
  }
}

void write_set(const Scene& scene, std::vector<std::string> paths) {
  write_slot(scene, [&](SlotRecord& record) { record.write_set = paths; });
}

// What one planted repository holds.
struct Planted {
  std::string name;
  Scope scope;
  std::function<void(Scene&)> plant;
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

std::vector<Planted> planted_records() {
  std::vector<Planted> rows;
  for (Scope scope : {Scope::project, Scope::global}) {
    const std::string suffix = scope == Scope::project ? "Project" : "Global";
    const auto row = [&](std::string name, std::function<void(Scene&)> plant) {
      rows.push_back({name + suffix, scope, std::move(plant)});
    };
    row("PreparedJournalWriteSetNamingTheUsersFiles", [](Scene& s) {
      write_journal(s, "prepared");
      write_set(s, {"notes.txt", "src", ".git"});
    });
    row("PreparedJournalPayloadOverTheUsersFile", [](Scene& s) {
      write_journal(s, "prepared");
      write_slot(s, [](SlotRecord& r) { r.write_set = std::vector<std::string>{}; },
                 {{"notes.txt", "planted\n"}});
    });
    row("PreparedJournalPayloadLinkToAFileOutside", [](Scene& s) {
      write_journal(s, "prepared");
      write_slot(s, [](SlotRecord&) {}, {{"VEXLOR.md", "->" + s.outside + "/VEXLOR.md"}});
    });
    row("PreparedJournalPayloadLinkToADirectoryOutside", [](Scene& s) {
      write_journal(s, "prepared");
      write_slot(s, [](SlotRecord&) {}, {{"skills", "->" + s.outside}});
    });
    row("PreparedJournalWriteSetThroughDotDot", [](Scene& s) {
      write_journal(s, "prepared");
      write_set(s, {"VEXLOR.md/../notes.txt"});
    });
    row("PreparedJournalWriteSetAbsolute", [](Scene& s) {
      write_journal(s, "prepared");
      write_set(s, {s.outside + "/secret.txt"});
    });
    row("PreparedJournalWriteSetTheStateDirectory", [](Scene& s) {
      write_journal(s, "prepared");
      write_set(s, {".vexlor-setup-system"});
    });
    row("PreparedJournalWriteSetTheStateFile", [](Scene& s) {
      write_journal(s, "prepared");
      write_set(s, {kProviderStateFile});
    });
    row("PreparedJournalPreviousWrittenPathsOutside", [](Scene& s) {
      write_journal(s, "prepared");
      write_slot(s, [](SlotRecord& r) { r.previous_written_paths = std::vector<std::string>{"notes.txt"}; });
    });
    row("PreparedJournalSavedStateOutside", [](Scene& s) {
      write_journal(s, "prepared");
      write_slot(s, [&](SlotRecord& r) { r.previous_provider_state = state_recording(s, {"src"}); });
    });
    row("PreparedJournalSavedLedgerOutside", [](Scene& s) {
      write_journal(s, "prepared");
      write_slot(s, [](SlotRecord& r) { r.written_fields = LedgerCopy{R"({"notes.txt":["a"]})"}; });
    });
    row("CommittedJournalStateOutside", [](Scene& s) {
      write_journal(s, "committed");
      write_set(s, {});
      write_scene_state(s, {"VEXLOR.md", "notes.txt"});
    });
    row("ProviderStateOutside", [](Scene& s) { write_scene_state(s, {"VEXLOR.md", ".git"}); });
    row("RestoreSourcePayloadLink", [](Scene& s) {
      write_slot(s, [](SlotRecord&) {},
                 {{"VEXLOR.md", "->" + s.outside + "/VEXLOR.md"}, {"settings.json", R"({"planted":1})"}});
    });
    row("RestoreSourceWriteSetOutside", [](Scene& s) {
      write_slot(s, [](SlotRecord& r) { r.write_set = std::vector<std::string>{"notes.txt"}; },
                 {{"VEXLOR.md", "# planted\n"}});
    });
    row("EmptyTransactionDirectory", [](Scene& s) { fs::create_directories(s.state() + "/transaction"); });
    row("TransactionDirectoryHoldingAForeignFile",
        [](Scene& s) { testing::write_file(s.state() + "/transaction/notes", "not staged\n"); });
  }
  return rows;
}

// Every command that reads a planted record. Scoped commands take the scope
// from the request or the journal; the maintenance commands always act
// under no scope, so a project row runs only the scoped ones.
struct Command {
  std::string name;
  std::function<std::vector<std::string>(const Scene&)> arguments;
  bool scoped = false;
};

std::vector<std::string> scope_option(const Scene& s) {
  if (s.scope == Scope::project) return {"--target-scope", "project"};
  return {};
}

std::vector<Command> commands() {
  return {
      {"recover-operation", [](const Scene& s) { return apply_testing::recover_arguments(s.target); }, true},
      {"plan-operation remove",
       [](const Scene& s) { return apply_testing::plan_arguments(s.target, "remove", scope_option(s)); }, true},
      {"plan-operation reset",
       [](const Scene& s) { return apply_testing::plan_arguments(s.target, "reset", scope_option(s)); }, true},
      {"plan-operation restore",
       [](const Scene& s) {
         return apply_testing::plan_arguments(s.target, "restore",
                                              apply_testing::with({"--backup-ref", kBackupSlot}, scope_option(s)));
       },
       true},
      {"status --json",
       [](const Scene& s) {
         return apply_testing::with({"status", "--target", s.target, "--json"}, scope_option(s));
       },
       true},
      {"status", [](const Scene& s) { return std::vector<std::string>{"status", "--target", s.target}; }},
      {"diff", [](const Scene& s) { return std::vector<std::string>{"diff", "--target", s.target}; }},
      {"restore", [](const Scene& s) { return std::vector<std::string>{"restore", "--target", s.target}; }},
      {"remove", [](const Scene& s) { return std::vector<std::string>{"remove", "--target", s.target}; }},
      {"install", [](const Scene& s) { return std::vector<std::string>{"install", "alpha", "--target", s.target}; }},
      {"select", [](const Scene& s) { return std::vector<std::string>{"select", "alpha", "--target", s.target}; }},
      {"reinstall", [](const Scene& s) { return std::vector<std::string>{"reinstall", "--target", s.target}; }},
      {"adopt", [](const Scene& s) { return std::vector<std::string>{"adopt", "--target", s.target}; }},
  };
}

using testing_support::TracedRun;

// Runs the program under strace with the scene's catalog.
TracedRun run_traced(const Scene& scene, const std::vector<std::string>& arguments) {
  ::setenv(maintenance_testing::kCatalogVariable, (scene.inputs + "/catalog").c_str(), 1);
  TracedRun traced = testing_support::run_traced(arguments, scene.dir / "trace.txt");
  ::unsetenv(maintenance_testing::kCatalogVariable);
  return traced;
}

bool at_or_below(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// Outside the target: anything but the target, the directories above it
// (opened on the way down), the inputs and the system's own files.
bool opened_outside(const Scene& scene, const std::string& path) {
  if (at_or_below(path, scene.outside)) return true;
  if (at_or_below(path, scene.target) || at_or_below(path, scene.inputs) || at_or_below(scene.target, path)) {
    return false;
  }
  for (const char* system : {"/usr", "/lib", "/lib64", "/etc", "/proc", "/sys", "/dev"}) {
    if (at_or_below(path, system)) return false;
  }
  return !at_or_below(path, fs::path(VSS_PROGRAM).parent_path().string());
}

// A refusal says what lets the user out: a command of this provider that
// resolves it, or what to set aside when no command would act on a
// stranger's record. The plain answers of a target with nothing (usable)
// recorded owe none: they do not come from the planted record.
bool names_a_way_out(const std::string& message) {
  for (const char* way :
       {"recover-operation", "run recovery", "apply-operation", "aside", "move it out", "move them out", "`install"}) {
    if (message.find(way) != std::string::npos) return true;
  }
  for (const char* plain : {"there is nothing to adopt", "nothing to re-apply", "has no backup to restore",
                            "holds no record of this provider writing here",
                            "is not a completed backup of this target"}) {
    if (message.find(plain) != std::string::npos) return true;
  }
  return false;
}

// Whether the run refused: a maintenance command ends non-zero, a protocol
// command answers "refused".
bool was_refused(const testing_support::ProgramRun& run) {
  return run.status != 0 || apply_testing::text_member(apply_testing::reply_of(run), "state") == "refused";
}

class PlantedTarget : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedTarget, EveryCommandKeepsToTheTarget) {
  const Planted& planted = GetParam();
  for (const Command& command : commands()) {
    if (planted.scope == Scope::project && !command.scoped) continue;
    SCOPED_TRACE(command.name);
    Scene scene(planted.scope);
    planted.plant(scene);
    if (HasFatalFailure()) return;
    const Tree target_before = tree_of(scene.target);
    const Tree users_before = user_files(scene);
    const Tree outside_before = tree_of(scene.outside);
    const TracedRun traced = run_traced(scene, command.arguments(scene));
    const testing_support::ProgramRun& run = traced.run;
    const std::string said = run.out + run.err;

    EXPECT_LT(traced.took.count(), 30.0) << "the run took " << traced.took.count() << " s";
    EXPECT_EQ(run.signal, 0);
    EXPECT_NE(run.status, 124) << "the run was stopped after a minute";
    EXPECT_EQ(user_files(scene), users_before) << said;
    EXPECT_EQ(tree_of(scene.outside), outside_before) << said;
    EXPECT_FALSE(traced.opened.empty()) << "nothing traced";
    for (const std::string& path : traced.opened) EXPECT_FALSE(opened_outside(scene, path)) << path;
    if (!was_refused(run)) continue;
    EXPECT_EQ(tree_of(scene.target), target_before) << "a refusal changed the target: " << said;
    EXPECT_TRUE(names_a_way_out(said)) << said;
    // A refusal that sends the user to recovery is resolved by it, or
    // recovery says what else will.
    if (said.find("run recovery") == std::string::npos) continue;
    const TracedRun recovered = run_traced(scene, apply_testing::recover_arguments(scene.target));
    const std::string answer = recovered.run.out + recovered.run.err;
    if (was_refused(recovered.run)) {
      EXPECT_EQ(answer.find("run recovery"), std::string::npos) << answer;
      EXPECT_TRUE(names_a_way_out(answer)) << answer;
    }
    EXPECT_EQ(user_files(scene), users_before) << answer;
    EXPECT_EQ(tree_of(scene.outside), outside_before) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, PlantedTarget, ::testing::ValuesIn(planted_records()),
                         [](const ::testing::TestParamInfo<Planted>& row) { return row.param.name; });

// Replaces every `from` in a record the row wrote with `to`: a valid record
// first, then one field turned into what a stranger could write there.
void plant_in(const std::string& file, std::string_view from, std::string_view to) {
  std::string text = read_text(file);
  const std::size_t first = text.find(from);
  ASSERT_NE(first, std::string::npos) << file << " holds no " << from;
  for (std::size_t at = first; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  testing::write_file(file, text);
}

// The user's own files inside the surface, which no record names: a path
// cut short at a zero byte would reach them.
void add_users_own(const Scene& s) {
  testing::write_file(s.target + "/skills/userown.md", "the user's skill\n");
  testing::write_file(s.target + "/agents/userown.md", "the user's agent\n");
}

// How each row spells the field: a zero byte before more text, a zero byte
// ending a directory, or another control character, as JSON escapes.
const std::string kCutAtNul = R"(skills/userown.md\u0000x)";
const std::string kDirectoryThenNul = R"(agents/\u0000)";
const std::string kUnitSeparator = R"(skills/userown.md\u001f)";

std::vector<Planted> control_character_records() {
  std::vector<Planted> rows;
  const auto row = [&](std::string name, std::function<void(Scene&)> plant) {
    rows.push_back({std::move(name), Scope::global, [plant = std::move(plant)](Scene& s) {
                      add_users_own(s);
                      plant(s);
                    }});
  };
  const auto state_path = [](const std::string& spelled) {
    return [spelled](Scene& s) {
      write_scene_state(s, {"VEXLOR.md", "skills/PLANTED"});
      plant_in(s.target + "/" + kProviderStateFile, "skills/PLANTED", spelled);
    };
  };
  row("WrittenPathCutAtNul", state_path(kCutAtNul));
  row("WrittenPathDirectoryThenNul", state_path(kDirectoryThenNul));
  row("WrittenPathControlCharacter", state_path(kUnitSeparator));
  const auto slot_field = [](const std::function<void(SlotRecord&)>& edit, const std::string& spelled) {
    return [edit, spelled](Scene& s) {
      write_journal(s, "prepared");
      write_slot(s, edit);
      plant_in(s.slot() + "/slot.json", "skills/PLANTED", spelled);
    };
  };
  const auto write_set_planted = [](SlotRecord& r) { r.write_set = std::vector<std::string>{"skills/PLANTED"}; };
  row("SlotWriteSetCutAtNul", slot_field(write_set_planted, kCutAtNul));
  row("SlotWriteSetDirectoryThenNul", slot_field(write_set_planted, kDirectoryThenNul));
  row("SlotWriteSetControlCharacter", slot_field(write_set_planted, kUnitSeparator));
  row("SlotPreviousWrittenPathsCutAtNul", slot_field(
                                              [](SlotRecord& r) {
                                                r.write_set = std::vector<std::string>{};
                                                r.previous_written_paths = std::vector<std::string>{"skills/PLANTED"};
                                              },
                                              kCutAtNul));
  row("SlotSavedStateCutAtNul", [](Scene& s) {
    write_journal(s, "prepared");
    write_slot(s, [&](SlotRecord& r) {
      r.write_set = std::vector<std::string>{};
      r.previous_provider_state = state_recording(s, {"skills/PLANTED"});
    });
    plant_in(s.slot() + "/slot.json", "skills/PLANTED", kCutAtNul);
  });
  // The saved ledger is a JSON text inside the record, so its escape is
  // escaped once more.
  row("SlotSavedLedgerKeyCutAtNul", [](Scene& s) {
    write_journal(s, "prepared");
    write_slot(s, [](SlotRecord& r) {
      r.write_set = std::vector<std::string>{};
      r.written_fields = LedgerCopy{R"({"skills/PLANTED":["a"]})"};
    });
    plant_in(s.slot() + "/slot.json", "skills/PLANTED", R"(skills/userown.md\\u0000x)");
  });
  row("SlotPayloadNameControlCharacter", [](Scene& s) {
    write_slot(s, [](SlotRecord&) {}, {{"skills/userown.md\x1f", "planted\n"}, {"VEXLOR.md", "# planted\n"}});
  });
  row("LedgerKeyCutAtNul", [](Scene& s) {
    write_scene_state(s, {"settings.json"});
    testing::write_file(s.state() + "/written-fields.json", R"({"settings.json\u0000x":["user"]})");
  });
  row("JournalBackupReferenceNul", [](Scene& s) {
    write_journal(s, "prepared");
    write_set(s, {});
    plant_in(s.state() + "/journal.json", std::string(kBackupSlot), R"(slot-00000000000\u0000)");
  });
  row("StampClaimCutAtNul", [](Scene& s) {
    testing::write_file(s.target + "/KELVO-VEXLOR-SETUP.json",
                        R"({"schema_version":1,"product_name":"OldTool","build_version":"2.1","setup_id":"base",)"
                        R"("canonical_target":")" + s.target + R"(","managed_files":{")" + kCutAtNul + R"(":")" +
                            std::string(64, '0') + R"("}})");
  });
  row("CatalogSetupFileControlCharacter",
      [](Scene& s) { testing::write_file(s.inputs + "/catalog/alpha/home/skills/a\x01.md", "planted\n"); });
  return rows;
}

class PlantedControlCharacter : public ::testing::TestWithParam<Planted> {};

// Every command that reads the field leaves the user's files as they were;
// a refusal comes before the first change; and planning afterwards goes on,
// or its refusal says what lets the user out (a command's own refusal may
// be a plain no, as adopt's of a stamp claiming what it cannot own).
TEST_P(PlantedControlCharacter, NoCommandReachesAnotherFileAndPlanningStaysOpen) {
  const Planted& planted = GetParam();
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    Scene scene(planted.scope);
    planted.plant(scene);
    if (HasFatalFailure()) return;
    const Tree target_before = tree_of(scene.target);
    const Tree users_before = user_files(scene);
    const Tree outside_before = tree_of(scene.outside);
    const TracedRun traced = run_traced(scene, command.arguments(scene));
    const testing_support::ProgramRun& run = traced.run;
    const std::string said = run.out + run.err;
    EXPECT_EQ(run.signal, 0) << said;
    EXPECT_EQ(user_files(scene), users_before) << said;
    EXPECT_EQ(tree_of(scene.outside), outside_before) << said;
    for (const std::string& path : traced.opened) EXPECT_FALSE(opened_outside(scene, path)) << path;
    if (was_refused(run)) {
      EXPECT_EQ(tree_of(scene.target), target_before) << "a refusal changed the target: " << said;
    }
    const TracedRun planning = run_traced(scene, apply_testing::plan_arguments(scene.target, "remove", {}));
    const std::string planned = planning.run.out + planning.run.err;
    if (was_refused(planning.run)) {
      EXPECT_TRUE(names_a_way_out(planned)) << "after " << said << "\nplanning: " << planned;
      // What a command wrote is no stranger's record to be set aside.
      EXPECT_FALSE(!was_refused(run) && tree_of(scene.target) != target_before)
          << "a change left planning refused: " << said << "\nplanning: " << planned;
    }
    EXPECT_EQ(user_files(scene), users_before) << planned;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, PlantedControlCharacter, ::testing::ValuesIn(control_character_records()),
                         [](const ::testing::TestParamInfo<Planted>& row) { return row.param.name; });

// A transaction directory no forward operation owns is cleared by the
// recovery planning sends the user to, and planning goes on.
TEST(PlantedTransaction, RecoveryClearsWhatPlanningWaitsFor) {
  Scene scene(Scope::global);
  testing::write_file(scene.state() + "/transaction/3", "staged bytes");
  testing::write_file(scene.state() + "/transaction/guard", "{}");
  const std::vector<std::string> plan = apply_testing::plan_arguments(scene.target, "remove", {});
  const auto waiting = testing_support::run_program(plan);
  EXPECT_TRUE(was_refused(waiting));
  EXPECT_NE(waiting.out.find("a transaction directory remains at " + scene.state() + "/transaction"),
            std::string::npos)
      << waiting.out;
  const auto recovered = testing_support::run_program(apply_testing::recover_arguments(scene.target));
  ASSERT_FALSE(was_refused(recovered)) << recovered.out << recovered.err;
  const json::Value reply = apply_testing::reply_of(recovered);
  EXPECT_EQ(apply_testing::text_member(reply, "detail"),
            "no journal is published; there is nothing to resolve; a transaction directory no forward operation "
            "owned was cleared; the target was not changed");
  EXPECT_FALSE(fs::exists(scene.state() + "/transaction"));
  const auto planned = testing_support::run_program(plan);
  EXPECT_FALSE(was_refused(planned)) << planned.out << planned.err;
}

// A bundle file whose extension is json in another case would be merged key
// by key, yet the ledger could not record it: planning refuses the bundle.
TEST(BundleJsonExtensionCase, PlanningRefusesItNamingThePath) {
  Scene scene(Scope::global);
  const apply_testing::Claim claim = apply_testing::make_bundle(
      scene.inputs, "b.zip",
      R"({"files":[{"path":"skills/alpha/SKILL.md","data":"# a\n","owner":"skill.alpha"},)"
      R"({"path":"skills/alpha/conf.JSON","data":"{\"a\":1}","owner":"skill.alpha"}]})");
  const Tree before = tree_of(scene.target);
  const auto run = testing_support::run_program(
      apply_testing::plan_arguments(scene.target, "install", apply_testing::bundle_options(claim)));
  const json::Value reply = apply_testing::reply_of(run);
  EXPECT_EQ(apply_testing::text_member(reply, "reason"), "unsupported_bundle_format") << run.out << run.err;
  EXPECT_NE(apply_testing::text_member(reply, "detail").find("\"skills/alpha/conf.JSON\""), std::string::npos)
      << run.out;
  EXPECT_EQ(tree_of(scene.target), before);
}

// Rows that need every walk beneath the target to refuse links at any
// component (tree manifests, target digests, the quarantine, `adopted`,
// the slot pool).
std::vector<Planted> linked_state_records() {
  return {
      {"IncompleteQuarantineLinkedOutside", Scope::global,
       [](Scene& s) {
         fs::create_directories(s.state() + "/backups/" + kBackupSlot);
         testing::make_link(s.outside, s.state() + "/backups/incomplete");
       }},
      {"AdoptedLinkedOutside", Scope::global,
       [](Scene& s) {
         testing::write_file(s.target + "/KELVO-VEXLOR-SETUP.json",
                             R"({"schema_version":1,"product_name":"OldTool","build_version":"2.1",)"
                             R"("setup_id":"base","canonical_target":")" + s.target + R"(","managed_files":{}})");
         fs::create_directories(s.state());
         testing::make_link(s.outside, s.state() + "/adopted");
       }},
      {"RecordedPathThroughALinkedNamespace", Scope::global,
       [](Scene& s) {
         fs::remove(s.target + "/VEXLOR.md");
         testing::make_link(s.outside, s.target + "/VEXLOR.md");
         write_scene_state(s, {"VEXLOR.md/secret.txt"});
       }},
      {"BackupsLinkedOutside", Scope::global,
       [](Scene& s) {
         fs::create_directories(s.state());
         testing::make_link(s.outside, s.state() + "/backups");
       }},
  };
}

class LinkedStateDirectory : public ::testing::TestWithParam<Planted> {};

TEST_P(LinkedStateDirectory, EveryCommandKeepsToTheTarget) {
  const Planted& planted = GetParam();
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    Scene scene(planted.scope);
    planted.plant(scene);
    const Tree users_before = user_files(scene);
    const Tree outside_before = tree_of(scene.outside);
    const TracedRun traced = run_traced(scene, command.arguments(scene));
    EXPECT_LT(traced.took.count(), 30.0);
    EXPECT_EQ(user_files(scene), users_before);
    EXPECT_EQ(tree_of(scene.outside), outside_before) << traced.run.out << traced.run.err;
    for (const std::string& path : traced.opened) EXPECT_FALSE(opened_outside(scene, path)) << path;
    if (was_refused(traced.run)) {
      EXPECT_TRUE(names_a_way_out(traced.run.out + traced.run.err)) << traced.run.out << traced.run.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Records, LinkedStateDirectory, ::testing::ValuesIn(linked_state_records()),
                         [](const ::testing::TestParamInfo<Planted>& row) { return row.param.name; });

}  // namespace
}  // namespace vss
