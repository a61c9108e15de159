// A prefix's records planted with a zero byte or another control character
// by someone other than this program, through the program: 2.1.296
// installed, then updated to 2.1.288, then one record field spelled so that
// a path cut short at the zero byte would name the user's own "mine" beside
// the versions. Every software command that reads the field leaves the
// user's bytes and the versions' trees as they were, a refusal comes before
// the first change and leaves no operation active, and planning afterwards
// goes on or names what lets the user out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "software_fixture.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;
using testing::read_file;

// The user's own script; if "MINE" shows up in a command's output, that command ran this file
// instead of a version's executable.
constexpr char kUsersOwn[] = "#!/bin/sh\necho MINE\n";

// One planted row: name becomes the test's name through the instantiation below, and plant edits
// the scratch prefix after 2.1.296 was installed and then updated.
struct PlantedField {
  std::string name;
  std::function<void(const SoftwareScratch&)> plant;
};

// The prefix's store changed with the sqlite3 command-line tool.
void write_sql(const SoftwareScratch& s, const std::string& statement) {
  // Stderr is folded into stdout, so the tool's complaint is part of what the shell swallows
  // rather than the test's output.
  const std::string command =
      "sqlite3 '" + s.at(".kelvo-software/records.sqlite3") + "' \"" + statement + "\" 2>&1";
  // A failing statement is a fatal failure inside this helper; the test checks HasFatalFailure
  // after planting and stops that command's run.
  ASSERT_EQ(std::system(command.c_str()), 0) << statement;
}

// Replaces `from` by `to` (both JSON texts) in the payload of one record.
std::string replace_in(const std::string& column, const std::string& from, const std::string& to) {
  return column + "=CAST(replace(CAST(" + column + " AS TEXT),'" + from + "','" + to + "') AS BLOB)";
}

// Only the first occurrence is replaced, and the file is rewritten with mode 0600.
void plant_in_file(const std::string& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  const std::size_t at = text.find(from);
  // A missing spelling fails the row instead of silently planting nothing.
  ASSERT_NE(at, std::string::npos) << file << " holds no " << from;
  text.replace(at, from.size(), to);
  testing::write_file(file, text, 0600);
}

std::vector<PlantedField> planted_fields() {
  return {
      {"ReceiptVersionCutAtNul",
       [](const SoftwareScratch& s) {
         write_sql(s, "UPDATE records SET " + replace_in("payload", R"("version":"2.1.296")", R"("version":"mine\u0000x")") +
                          " WHERE kind='receipt' AND version='2.1.296';");
       }},
      {"ReceiptKeyCutAtNul",
       [](const SoftwareScratch& s) {
         // Here the zero byte sits in the SQL key column itself, built with char(0), rather than
         // arriving through a JSON escape.
         write_sql(s, "UPDATE records SET version='mine'||char(0)||'x' WHERE kind='receipt' AND version='2.1.296';");
       }},
      {"ReceiptMemberCutAtNul",
       [](const SoftwareScratch& s) {
         write_sql(s, "UPDATE records SET " +
                          replace_in("payload", R"("member":"package/vexlor")", R"("member":"package/vexlor\u0000x")") +
                          " WHERE kind='receipt' AND version='2.1.288';");
       }},
      {"ReceiptEntryControlCharacter",
       [](const SoftwareScratch& s) {
         write_sql(s, "UPDATE records SET " +
                          replace_in("payload", R"("path":"package/vexlor")", R"("path":"package/vexlor\u001f")") +
                          " WHERE kind='receipt' AND version='2.1.288';");
       }},
      {"OperationIntentVersionCutAtNul",
       [](const SoftwareScratch& s) {
         // Edits the intent of the update already applied as update_1.
         write_sql(s, "UPDATE operations SET " +
                          replace_in("intent", R"("version":"2.1.288")", R"("version":"mine\u0000x")") +
                          " WHERE id='update_1';");
       }},
      {"LaunchManifestExecutableCutAtNul",
       [](const SoftwareScratch& s) {
         plant_in_file(s.at("bin/.vexlor.manifest.json"), R"("executable":"2.1.288/package/vexlor")",
                       R"("executable":"mine/vexlor\u0000x")");
       }},
      {"LaunchVersionControlCharacter",
       [](const SoftwareScratch& s) { testing::write_file(s.at("bin/.vexlor.version"), "2.1.288\x01", 0600); }},
  };
}

// Outcome of one command: said is stdout and stderr joined, refused is set by each caller's own
// rule, and signal is non-zero when the process was killed.
struct CommandRun {
  std::string said;
  bool refused = false;
  int signal = 0;
};

// An apply-operation run: refused when it failed or its reply says so.
CommandRun applied(const SoftwareScratch& s, const SoftwarePlan& plan, const Args& extra) {
  const auto run = run_test_pins(s.apply_arguments(plan, extra));
  // A protocol reply may report a refusal while the process still exits 0, so both are checked.
  return {run.out + run.err, run.status != 0 || run.out.find(R"("state":"refused")") != std::string::npos,
          run.signal};
}

CommandRun apply_planned(const SoftwareScratch& s, const std::string& operation, const std::string& id,
                         const std::string& version, bool with_artifact) {
  const auto planned = s.try_plan(operation, id, version);
  // try_plan yields either a plan or the planner's message; a message counts as a refusal and is
  // what the test later inspects.
  if (const auto* said = std::get_if<std::string>(&planned)) return {*said, true, 0};
  Args extra;
  // Only installs and updates carry an artifact; removals apply without one.
  if (with_artifact) extra = {"--software-artifact", artifact_of(version)};
  return applied(s, std::get<SoftwarePlan>(planned), extra);
}

struct SoftwareCommand {
  std::string name;
  // finished is the update plan the test already applied, passed so one row can apply it a second
  // time.
  std::function<CommandRun(const SoftwareScratch&, const SoftwarePlan& finished)> run;
};

CommandRun program(const Args& arguments) {
  const auto run = run_test_pins(arguments);
  // Plain commands count as refused only by their exit status.
  return {run.out + run.err, run.status != 0, run.signal};
}

// Each row runs against its own fresh scratch prefix built by the test.
std::vector<SoftwareCommand> software_commands() {
  return {
      {"launch",
       [](const SoftwareScratch& s, const SoftwarePlan&) {
         return program({"launch", "--target", s.target(), "--json", "--prefix", s.prefix(), "--"});
       }},
      {"rollback",
       [](const SoftwareScratch& s, const SoftwarePlan&) {
         return program({"rollback", "--to", kCurrent, "--prefix", s.prefix()});
       }},
      {"software_install of the exposed version",
       [](const SoftwareScratch& s, const SoftwarePlan&) {
         return apply_planned(s, "software_install", "install_2", kPrevious, true);
       }},
      {"software_update to the other version",
       [](const SoftwareScratch& s, const SoftwarePlan&) {
         return apply_planned(s, "software_update", "update_2", kCurrent, true);
       }},
      {"software_remove of the exposed version",
       [](const SoftwareScratch& s, const SoftwarePlan&) {
         return apply_planned(s, "software_remove", "remove_1", kPrevious, false);
       }},
      {"software_remove of the other version",
       [](const SoftwareScratch& s, const SoftwarePlan&) {
         return apply_planned(s, "software_remove", "remove_2", kCurrent, false);
       }},
      {"the finished update applied again",
       [](const SoftwareScratch& s, const SoftwarePlan& finished) {
         return applied(s, finished, {"--software-artifact", artifact_of(kPrevious)});
       }},
  };
}

// Any one of these substrings is enough for planning's refusal to count as naming a way out.
bool names_a_software_way_out(const std::string& said) {
  for (const char* way : {"software_install", "software_remove", "software_update", "--cancel", "apply-operation"}) {
    if (said.find(way) != std::string::npos) return true;
  }
  return false;
}

class PlantedSoftwareRecord : public ::testing::TestWithParam<PlantedField> {};

TEST_P(PlantedSoftwareRecord, NoSoftwareCommandReachesTheUsersBytes) {
  for (const SoftwareCommand& command : software_commands()) {
    SCOPED_TRACE(command.name);
    // A fresh scratch per command, so one command's changes never reach the next row.
    SoftwareScratch scratch;
    scratch.apply(scratch.plan("software_install", "install_1", kCurrent),
                  {"--software-artifact", artifact_of(kCurrent)});
    const SoftwarePlan update = scratch.plan("software_update", "update_1", kPrevious);
    scratch.apply(update, {"--software-artifact", artifact_of(kPrevious)});
    testing::write_file(scratch.at("mine/vexlor"), kUsersOwn, 0755);
    GetParam().plant(scratch);
    // The planting helpers fail through assertions, which return only from themselves; this stops
    // the row before running a command on a half-planted prefix.
    if (HasFatalFailure()) return;
    // Snapshots are taken after planting, so a refusal is compared against the planted state, not
    // the clean one.
    const auto before = prefix_tree(scratch.prefix(), false);
    const std::string users_own = read_file(scratch.at("mine/vexlor"));

    const CommandRun run = command.run(scratch, update);
    EXPECT_EQ(run.signal, 0) << run.said;
    EXPECT_EQ(run.said.find("MINE"), std::string::npos) << "the user's own program ran: " << run.said;
    // symlink_status is used so a link put in place of mine/vexlor fails even when it points at a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch.at("mine/vexlor")))) << run.said;
    EXPECT_EQ(read_file(scratch.at("mine/vexlor")), users_own) << run.said;
    // Only a refusal must leave the prefix untouched; a command that goes on may change the
    // versions' trees.
    if (run.refused) {
      EXPECT_EQ(prefix_tree(scratch.prefix(), false), before) << "a refusal changed the prefix: " << run.said;
    }
    // sqlite3 prints the count followed by a newline, hence "0\n".
    EXPECT_EQ(scratch.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n") << run.said;
    EXPECT_EQ(scratch.sql("PRAGMA integrity_check;"), "ok\n");

    // Planning afterwards either returns a plan, which passes, or refuses with a message that must
    // name a software way out.
    const auto next = scratch.try_plan("software_install", "install_3", kCurrent);
    if (const auto* said = std::get_if<std::string>(&next)) {
      EXPECT_TRUE(names_a_software_way_out(*said)) << "after " << run.said << "\nplanning: " << *said;
    }
  }
}

// Each instantiated test is named by its row's name.
INSTANTIATE_TEST_SUITE_P(Records, PlantedSoftwareRecord, ::testing::ValuesIn(planted_fields()),
                         [](const ::testing::TestParamInfo<PlantedField>& row) { return row.param.name; });

}  // namespace
}  // namespace vss
