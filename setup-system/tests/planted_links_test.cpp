// Symbolic links planted in a target, met by every command that reads the
// target: the state directory itself, its backups, the quarantine archive
// backups/incomplete, a slot, the adopted directory, an owned name, and a
// link inside a recorded path, on project and global targets. A target may
// be a repository a stranger prepared, so after each run the user's files
// are as they were, the directory the links lead to is unchanged and none
// of its files was opened, the run ends within seconds, and the command
// refuses or reports what the case says.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "maintenance_fixture.hpp"
#include "run_program.hpp"
#include "traced_run.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"
#include "support/setup_stamp.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using testing::make_dir;
using testing::make_link;
using testing::TempDir;
using testing::write_file;
using testing_support::run_traced;
using testing_support::TracedRun;

using maintenance_testing::kStateFile;
using testing_support::kStampName;
const std::string kSlot = "slot-000000000001";
// Generous for a sanitizer build under a tracer; a walk through a planted
// link to "/" took minutes.
constexpr auto kQuick = std::chrono::seconds(20);

enum class PlantedScope { global, project };

std::vector<std::string> scope_options(PlantedScope scope) {
  return scope == PlantedScope::project ? std::vector<std::string>{"--target-scope", "project"}
                                        : std::vector<std::string>{};
}

// The maker's default bundles: commands/run.sh and skills/alpha/SKILL.md
// for a global target, VEXLOR.md for a project. Each is made once.
const Claim& default_bundle(PlantedScope scope) {
  static TempDir directory;
  if (scope == PlantedScope::project) {
    static const Claim project = make_bundle(directory.path(), "project.zip", R"({"scope":"project"})");
    return project;
  }
  static const Claim global = make_bundle(directory.path(), "global.zip", "{}");
  return global;
}

// A target a person uses, with a setup installed through the program, and
// a directory beside it that the planted links lead to.
struct LinkedTarget {
  TempDir dir;
  PlantedScope scope;
  std::string target;
  std::string elsewhere;
  std::map<std::string, std::string> user_files;

  explicit LinkedTarget(PlantedScope s) : scope(s) {
    const std::string base = fs::canonical(dir.path()).string();
    target = base + "/target";
    elsewhere = base + "/elsewhere";
    user_files = {{"notes.txt", "the user's notes\n"}, {"src/main.c", "int main(void) { return 0; }\n"}};
    if (scope == PlantedScope::global) user_files["skills/user/x.md"] = "mine\n";
    for (const auto& [path, bytes] : user_files) write_file(target + "/" + path, bytes);
    write_file(elsewhere + "/usr/secret", "not the target's\n");
    make_dir(elsewhere + "/archive");
    const Claim& claim = default_bundle(scope);
    const Plan plan = plan_operation(
        plan_arguments(target, "install", with(bundle_options(claim), scope_options(scope))), base + "/plan.json");
    const auto applied = testing_support::run_program(apply_arguments(target, plan, bundle_options(claim)));
    EXPECT_EQ(text_member(reply_of(applied), "state"), "verified") << applied.out << applied.err;
  }

  [[nodiscard]] std::string state(const std::string& name = "") const {
    return target + "/" + kStateDir + (name.empty() ? "" : "/" + name);
  }

  // Moves what the target holds at name to elsewhere/moved and leaves a link
  // to it in its place.
  void move_out(const std::string& name, const std::string& moved) const {
    fs::rename(target + "/" + name, elsewhere + "/" + moved);
    make_link(elsewhere + "/" + moved, target + "/" + name);
  }

  // Replaces the recorded written paths of the provider state.
  void record_paths(const std::vector<std::string>& paths) const {
    auto state = json::parse_json(read_text(target + "/" + kStateFile));
    ASSERT_TRUE(state && state->is_object());
    json::Array array;
    for (const std::string& path : paths) array.emplace_back(path);
    state->as_object().insert("written_paths", json::Value(std::move(array)));
    write_file(target + "/" + kStateFile, json::to_compact_json(*state));
  }
};

struct TargetCommand {
  std::string name;
  std::function<std::vector<std::string>(const LinkedTarget&)> arguments;
};

// Every command that reads what a target holds; the changing ones last, so
// the reports meet the planted target as it was planted.
const std::vector<TargetCommand>& target_commands() {
  static const std::vector<TargetCommand> list = {
      {"status --json",
       [](const LinkedTarget& p) { return with({"status", "--target", p.target, "--json"}, scope_options(p.scope)); }},
      {"plan-operation",
       [](const LinkedTarget& p) { return plan_arguments(p.target, "remove", scope_options(p.scope)); }},
      {"status", [](const LinkedTarget& p) { return std::vector<std::string>{"status", "--target", p.target}; }},
      {"diff", [](const LinkedTarget& p) { return std::vector<std::string>{"diff", "--target", p.target}; }},
      {"backups", [](const LinkedTarget& p) { return std::vector<std::string>{"backups", "--target", p.target}; }},
      {"recover-operation", [](const LinkedTarget& p) { return recover_arguments(p.target); }},
      {"release",
       [](const LinkedTarget& p) {
         return std::vector<std::string>{"release", "--backup", kSlot, "--target", p.target};
       }},
      {"adopt", [](const LinkedTarget& p) { return std::vector<std::string>{"adopt", "--target", p.target}; }},
      {"remove", [](const LinkedTarget& p) { return std::vector<std::string>{"remove", "--target", p.target}; }},
  };
  return list;
}

struct PlantedLinkCase {
  std::string name;  // also the test's name: letters, digits and '_'
  PlantedScope scope;
  std::function<void(const LinkedTarget&)> plant;
  // A text the output or the error of a command holds; commands not named
  // here are held to the common checks only.
  std::map<std::string, std::string> expected;
  // Checks of what must still be where it was planted, after every command.
  std::function<void(const LinkedTarget&)> after = [](const LinkedTarget&) {};
};

const std::string kNotOwnedText = " is not a directory owned by this user";

std::vector<PlantedLinkCase> cases() {
  const auto state_dir_link = [](const LinkedTarget& p) { p.move_out(kStateDir, "state"); };
  const auto backups_link = [](const LinkedTarget& p) { p.move_out(kStateDir + "/backups", "backups"); };
  const auto slot_link = [](const LinkedTarget& p) { p.move_out(kStateDir + "/backups/" + kSlot, "slot"); };
  // A slot without slot.json beside an archive that leads out of the target.
  const auto incomplete_link = [](const LinkedTarget& p) {
    write_file(p.state("backups/slot-000000000009/payload/notes.txt"), "captured\n");
    make_link(p.elsewhere + "/archive", p.state("backups/incomplete"));
  };
  const auto incomplete_stays = [](const LinkedTarget& p) {
    EXPECT_TRUE(testing::exists(p.state("backups/slot-000000000009/payload/notes.txt")));
  };
  const auto adopted_link = [](const LinkedTarget& p) {
    write_file(p.target + "/" + kStampName,
               R"({"schema_version":1,"product_name":"OldTool","build_version":"2.1","setup_id":"base",)"
               R"("canonical_target":")" + p.target + R"(","managed_files":{}})");
    make_link(p.elsewhere + "/archive", p.state("adopted"));
  };
  const auto stamp_stays = [](const LinkedTarget& p) {
    EXPECT_TRUE(testing::exists(p.target + "/" + kStampName));
  };
  const std::string not_plain_state = kStateDir + " exists but is not a plain directory";
  std::vector<PlantedLinkCase> list;
  for (const PlantedScope scope : {PlantedScope::global, PlantedScope::project}) {
    const std::string in = scope == PlantedScope::global ? "_global" : "_project";
    list.push_back({"StateDirectory" + in, scope, state_dir_link,
                    {{"status --json", not_plain_state},
                     {"plan-operation", kStateDir + kNotOwnedText},
                     {"status", kStateDir + kNotOwnedText},
                     {"backups", kStateDir + kNotOwnedText},
                     {"recover-operation", not_plain_state},
                     {"release", kStateDir + kNotOwnedText},
                     {"remove", kStateDir + kNotOwnedText}}});
    list.push_back({"Backups" + in, scope, backups_link,
                    {{"status --json", "/backups" + kNotOwnedText},
                     {"recover-operation", "/backups" + kNotOwnedText},
                     {"backups", "/backups" + kNotOwnedText},
                     {"release", "/backups" + kNotOwnedText},
                     {"remove", "/backups" + kNotOwnedText}}});
    list.push_back({"IncompleteArchive" + in, scope, incomplete_link,
                    {{"recover-operation", "/backups/incomplete" + kNotOwnedText}}, incomplete_stays});
    list.push_back({"Slot" + in, scope, slot_link,
                    {{"status --json", kSlot + kNotOwnedText},
                     {"backups", kSlot + kNotOwnedText},
                     {"release", kSlot + kNotOwnedText},
                     {"remove", kSlot + kNotOwnedText}}});
    list.push_back({"Adopted" + in, scope, adopted_link,
                    {{"adopt", "/adopted exists but is not a plain directory"}}, stamp_stays});
  }
  // An owned name that is a link: measured as a link, reported present (a
  // stat opens nothing beyond it), and never captured.
  list.push_back({"OwnedDirectory_global", PlantedScope::global,
                  [](const LinkedTarget& p) { p.move_out("commands", "commands"); },
                  {{"status --json", R"("drift_state":"local_drift")"},
                   {"diff", "  present  commands\n"},
                   {"remove", "these owned paths are links rather than content: commands"}}});
  list.push_back({"InstructionFile_project", PlantedScope::project,
                  [](const LinkedTarget& p) { p.move_out("VEXLOR.md", "VEXLOR.md"); },
                  {{"status --json", R"("drift_state":"local_drift")"},
                   {"diff", "  present  VEXLOR.md\n"},
                   {"remove", "these owned paths are links rather than content: VEXLOR.md"}}});
  // A recorded path that reaches through a link: what lies beyond is absent
  // from the measurement, while the link's own name is reported present.
  for (const bool to_root : {false, true}) {
    const auto link_to = [to_root](const LinkedTarget& p) { return to_root ? std::string("/") : p.elsewhere; };
    const std::string to = to_root ? "_ToRoot" : "";
    list.push_back({"RecordedPathThroughAgents" + to + "_global", PlantedScope::global,
                    [link_to](const LinkedTarget& p) {
                      make_link(link_to(p), p.target + "/agents");
                      p.record_paths({"agents/usr", "commands/run.sh"});
                    },
                    {{"status --json", R"("drift_state":"local_drift")"},
                     {"status", "Drift    the target has changed since it was applied\n"},
                     {"diff", "  present  agents\n"}}});
    list.push_back({"RecordedPathThroughInstructionFile" + to + "_project", PlantedScope::project,
                    [link_to](const LinkedTarget& p) {
                      fs::remove(p.target + "/VEXLOR.md");
                      make_link(link_to(p), p.target + "/VEXLOR.md");
                      p.record_paths({"VEXLOR.md/usr"});
                    },
                    {{"status --json", R"("drift_state":"local_drift")"},
                     {"diff", "  present  VEXLOR.md\n"}}});
  }
  return list;
}

void PrintTo(const PlantedLinkCase& c, std::ostream* out) { *out << c.name; }

class PlantedLink : public ::testing::TestWithParam<PlantedLinkCase> {};

TEST_P(PlantedLink, NoCommandActsOutsideTheTarget) {
  const PlantedLinkCase& c = GetParam();
  LinkedTarget planted(c.scope);
  c.plant(planted);
  const auto elsewhere_before = tree_of(planted.elsewhere);
  const auto beside_before = list_names(planted.dir.path());
  for (const TargetCommand& command : target_commands()) {
    SCOPED_TRACE(command.name);
    const TracedRun traced = run_traced(command.arguments(planted), planted.dir / "trace.log");
    const std::string said = traced.run.out + traced.run.err;
    EXPECT_EQ(traced.run.signal, 0) << said;
    EXPECT_LT(traced.took, kQuick) << said;
    for (const std::string& path : traced.opened) {
      const bool elsewhere = path == planted.elsewhere || path.starts_with(planted.elsewhere + "/");
      EXPECT_FALSE(elsewhere) << "opened outside the target: " << path;
    }
    if (const auto expected = c.expected.find(command.name); expected != c.expected.end()) {
      EXPECT_NE(said.find(expected->second), std::string::npos) << said;
    }
    for (const auto& [path, bytes] : planted.user_files) {
      EXPECT_EQ(read_text(planted.target + "/" + path), bytes) << path;
    }
    EXPECT_EQ(tree_of(planted.elsewhere), elsewhere_before) << "changed outside the target";
    EXPECT_EQ(list_names(planted.dir.path()), beside_before) << "created beside the target";
    c.after(planted);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, PlantedLink, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A provider state recorded for another target (a repository copied from
// elsewhere) is shown by the status reports as found: the full shape while
// its identity matches, with this target's canonical path and no recorded
// ownership. Every command that changes the target still refuses it.
TEST(PlantedRecords, AStateRecordedForAnotherTargetIsReportedButNotActedOn) {
  for (const PlantedScope scope : {PlantedScope::global, PlantedScope::project}) {
    SCOPED_TRACE(scope == PlantedScope::global ? "global" : "project");
    LinkedTarget planted(scope);
    const std::string state_path = planted.target + "/" + kStateFile;
    auto state = json::parse_json(read_text(state_path));
    ASSERT_TRUE(state && state->is_object());
    state->as_object().insert("canonical_target", json::Value("/srv/original"));
    write_file(state_path, json::to_compact_json(*state));
    const auto before = tree_of(planted.target);

    const auto status = testing_support::run_program(
        with({"status", "--target", planted.target, "--json"}, scope_options(scope)));
    const json::Value reply = reply_of(status);
    ASSERT_TRUE(reply.is_object()) << status.out << status.err;
    EXPECT_EQ(reply.as_object().begin()->key, "state_schema") << status.out;
    EXPECT_EQ(reply.as_object().size(), 35u) << status.out;
    EXPECT_EQ(text_member(reply, "canonical_target"), planted.target);
    EXPECT_EQ(text_member(reply, "state"), "managed");
    EXPECT_EQ(text_member(reply, "drift_state"), "clean");
    const json::Value* ownership = reply.get("configuration_ownership");
    ASSERT_NE(ownership, nullptr) << status.out;
    EXPECT_EQ(json::to_compact_json(*ownership), "null");

    const auto report = testing_support::run_program({"status", "--target", planted.target});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(report.out.find("Drift    none\n"), std::string::npos) << report.out;

    const std::string refused = "was recorded for \"/srv/original\"; refused rather than acting on its paths here";
    const auto plan = testing_support::run_program(plan_arguments(planted.target, "remove", scope_options(scope)));
    EXPECT_NE(text_member(reply_of(plan), "detail").find(refused), std::string::npos) << plan.out << plan.err;
    const auto removed = testing_support::run_program({"remove", "--target", planted.target});
    EXPECT_EQ(removed.status, 1);
    EXPECT_NE(removed.err.find(refused), std::string::npos) << removed.err;
    EXPECT_EQ(tree_of(planted.target), before);
  }
}

}  // namespace
}  // namespace vss
