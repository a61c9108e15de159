// Forward configuration through the built program: a bundle contributing one
// owned key each into a user's settings.json, a .jsonc and a .toml file that
// already hold the user's own keys (and comments where the format has them),
// planned and applied with --recovery-mode forward, prepared, cancelled,
// refused, and withdrawn again. Host files are read back by an independent
// Python reader, and the journal database with the sqlite3 tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
#include "setup_core/text/shell_word.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using namespace forward_testing;
using testing::TempDir;
using testing::write_file;
using testing_support::run_program;

// The output of a command, for messages.
std::string run_output(const testing_support::ProgramRun& run) { return run.out + run.err; }

// Runs a command line; the shell's output.
std::string capture(const std::string& command) {
  // Only the command's standard output is collected; callers append 2>&1 when they want error text
  // in the answer too.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails the answer is empty, which the "command -v sqlite3" checks read the same way as
  // an absent tool, so those database checks are then skipped.
  if (pipe == nullptr) return out;
  char buffer[4096];
  // Reads 4096-byte chunks until fread gives 0 at the end of the stream; the status pclose returns
  // is dropped, so callers judge a command by its text alone.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The file's top-level value as Python reads it, canonical JSON.
std::string python_reading(const std::string& path) {
  // Both paths sit between single quotes with no escaping, so neither may hold a single quote;
  // with 2>&1 a Python error becomes the answer and fails the comparison with the error shown.
  return capture("python3 '" VSS_SOURCE_DIR "/harness-runtime/tests/config_keys_check.py' '" + path + "' 2>&1");
}

// Whether every byte of before stays in after, in order (insertions only).
bool keeps_every_byte(const std::string& before, const std::string& after) {
  // A greedy in-order match: at counts how many bytes of before have been met while walking after.
  // For before "ab" and after "xaby", at goes 0, 1, 2 and the answer is true; for after "ba", the
  // "b" is passed unmatched, only "a" matches, at ends at 1 and the answer is false.
  std::size_t at = 0;
  for (const char c : after) {
    if (at < before.size() && before[at] == c) ++at;
  }
  // Taking each byte of before at its earliest chance is enough: if any in-order embedding exists,
  // this one finds it.
  return at == before.size();
}

// "reason: detail" of a refused reply, or the whole output.
std::string refusal_of(const testing_support::ProgramRun& run) {
  // A run whose state is not "refused" returns its whole output, so comparing it with a refusal
  // text fails and shows what the program printed instead.
  const json::Value reply = reply_of(run);
  if (text_member(reply, "state") != "refused") return run_output(run);
  return text_member(reply, "reason") + ": " + text_member(reply, "detail");
}

// Each test gets a fresh scratch directory: the target inside it holds the host files plus
// notes.txt, which no bundle owns, and claim names the forward bundle made under scratch.
class ForwardApplyCommand : public ::testing::Test {
 public:
  void SetUp() override {
    // target must be set before write_host_files uses it; expect_installed later checks notes.txt
    // unchanged.
    target = scratch / "target";
    write_host_files(target);
    write_file(target + "/notes.txt", "not owned\n");
    claim = make_forward_bundle(scratch.path());
  }

  // The plan file is named after the operation id, so plans with different ids in one scratch
  // directory keep their own files.
  Plan plan_install(const std::string& id = kOperationId) {
    return plan_operation(plan_arguments(target, "install", with(bundle_options(claim), {"--recovery-mode", "forward"}),
                                         "2099-01-01T00:00:00.000Z", id),
                          scratch / ("install-" + id + ".json"));
  }
  // A remove plan carries no bundle options, only the forward mode; what it takes out comes from
  // the state the install left in the target.
  Plan plan_remove(const std::string& id) {
    return plan_operation(plan_arguments(target, "remove", {"--recovery-mode", "forward"}, "2099-01-01T00:00:00.000Z", id),
                          scratch / ("remove-" + id + ".json"));
  }
  // Bundle options come first and extra flags such as --prepare or --cancel after them;
  // with_bundle false drops the bundle options altogether.
  testing_support::ProgramRun apply(const Plan& plan, const std::vector<std::string>& extra = {},
                                    bool with_bundle = true) {
    return run_program(apply_arguments(target, plan, with(with_bundle ? bundle_options(claim) : std::vector<std::string>{}, extra)));
  }
  std::string state(const std::string& name) const { return target + "/" + kStateDir + "/" + name; }
  std::string database() const { return state("forward/records.sqlite3"); }
  // -readonly keeps the checks from changing the journal; the statement sits in shell double
  // quotes, so it must hold none, and rows come back one per line with columns joined by "|",
  // sqlite3 errors included.
  std::string sql(const std::string& statement) const {
    return capture("sqlite3 -readonly '" + database() + "' \"" + statement + "\" 2>&1");
  }
  // Three views of the installed state: Python's reading shows each host file with one owned key
  // added (hooks, vexlor, vexlor), keeps_every_byte shows the user's bytes survive with insertions
  // only, and written-fields.json records that same key per file.
  void expect_installed() {
    EXPECT_EQ(python_reading(target + "/settings.json"),
              R"({"env":{"A":"1"},"hooks":{"on":true},"model":"mine"})" "\n");
    EXPECT_EQ(python_reading(target + "/agents/team.jsonc"), R"({"depth":3,"team":["a","b"],"vexlor":{"x":1}})" "\n");
    EXPECT_EQ(python_reading(target + "/themes/colors.toml"),
              R"({"layers":[{"name":"x"}],"palette":{"red":1},"title":"mine","vexlor":{"mode":"dark"}})" "\n");
    EXPECT_TRUE(keeps_every_byte(kSettings, read_text(target + "/settings.json"))) << read_text(target + "/settings.json");
    EXPECT_TRUE(keeps_every_byte(kJsonc, read_text(target + "/agents/team.jsonc")))
        << read_text(target + "/agents/team.jsonc");
    EXPECT_TRUE(keeps_every_byte(kToml, read_text(target + "/themes/colors.toml")))
        << read_text(target + "/themes/colors.toml");
    EXPECT_EQ(read_text(target + "/skills/alpha/SKILL.md"), "# Alpha\n");
    EXPECT_EQ(read_text(target + "/notes.txt"), "not owned\n");
    // After a forward remove this record reads "{}".
    EXPECT_EQ(read_text(state("written-fields.json")),
              R"({"agents/team.jsonc":["vexlor"],"settings.json":["hooks"],"themes/colors.toml":["vexlor"]})");
    // Neither journal.json nor the transaction entry may remain once an operation is complete.
    EXPECT_FALSE(fs::exists(state("journal.json")));
    EXPECT_FALSE(fs::exists(state("transaction")));
  }

  // scratch owns the temporary directory and everything under it; SetUp fills target and claim
  // before any test body runs.
  TempDir scratch;
  std::string target;
  Claim claim;
};

TEST_F(ForwardApplyCommand, InstallKeepsTheUsersBytesAndAnswersTheSameOutcomeAgain) {
  const Plan plan = plan_install();
  const json::Value* effects = plan.plan.get("effects");
  ASSERT_TRUE(effects != nullptr && effects->is_array());
  EXPECT_EQ(effects->as_array().front().as_string(),
            "retain desired bytes until forward recovery completes; create no configuration backup");
  EXPECT_EQ(text_member(plan.plan, "recovery_mode"), "forward");

  const auto first = apply(plan);
  ASSERT_EQ(first.status, 0) << run_output(first);
  const json::Value reply = reply_of(first);
  EXPECT_EQ(text_member(reply, "state"), "verified");
  // backup_ref must be present yet null: an absent member fails the ASSERT.
  ASSERT_NE(reply.get("backup_ref"), nullptr);
  EXPECT_TRUE(reply.get("backup_ref")->is_null());
  EXPECT_EQ(text_member(reply, "plan_digest"), plan.digest);
  EXPECT_EQ(text_member(reply, "setup_id"), "setup.test");
  expect_installed();
  // Passes when the backups directory is absent or empty.
  EXPECT_FALSE(fs::exists(state("backups")) && !list_names(state("backups")).empty()) << "no backup is taken";
  // The provider state is the declared-order compact form, private.
  const std::string provider_state = read_text(target + "/KELVO-VEXLOR-PROVIDER.json");
  EXPECT_TRUE(provider_state.starts_with("{\"state_schema\":")) << provider_state;
  // The mode masked with perms::all must be exactly owner read and write.
  EXPECT_EQ(fs::status(target + "/KELVO-VEXLOR-PROVIDER.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Taken after the first apply, so the rerun is shown to change no file or mode.
  const auto tree = tree_of(target);
  const auto second = apply(plan);
  ASSERT_EQ(second.status, 0) << run_output(second);
  // The rerun's stdout must equal the first byte for byte.
  EXPECT_EQ(second.out, first.out) << "a completed operation answers its stored outcome";
  EXPECT_EQ(tree_of(target), tree);

  // The skip comes after every file check, so a machine without sqlite3 loses only the database
  // queries.
  if (capture("command -v sqlite3").empty()) GTEST_SKIP() << "the sqlite3 tool is not installed";
  EXPECT_EQ(sql("PRAGMA application_id; PRAGMA user_version;"), "1515144791\n1\n");
  // Columns: id, phase, whether active is null (1), context as text, whether stage is set (1); the
  // completed operation's context is empty.
  EXPECT_EQ(sql("SELECT id, phase, active IS NULL, CAST(context AS TEXT), stage IS NOT NULL FROM operations;"),
            kOperationId + "|completed|1|{}|1\n");
  // No change rows remain once the operation has completed.
  EXPECT_EQ(sql("SELECT count(*) FROM changes;"), "0\n");
  EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
}

TEST_F(ForwardApplyCommand, PrepareThenApplyAndPrepareThenCancel) {
  const Plan plan = plan_install();
  // The prepared reply is compared byte for byte, members in this order, with
  // configuration_changed false.
  const auto prepared = apply(plan, {"--prepare"});
  ASSERT_EQ(prepared.status, 0) << run_output(prepared);
  EXPECT_EQ(prepared.out, "{\"state\":\"prepared\",\"operation_id\":\"" + kOperationId +
                              "\",\"operation\":\"install\",\"plan_digest\":\"" + plan.digest +
                              "\",\"expected_target_digest\":\"" + text_member(plan.plan, "expected_target_digest") +
                              "\",\"configuration_changed\":false}\n");
  // Preparing leaves settings.json byte-equal yet creates journal.json.
  EXPECT_EQ(read_text(target + "/settings.json"), kSettings) << "preparing changes no configuration file";
  EXPECT_TRUE(fs::exists(state("journal.json")));
  const auto again = apply(plan, {"--prepare"});
  EXPECT_EQ(again.out, prepared.out) << "a second --prepare records nothing new";
  if (!capture("command -v sqlite3").empty()) {
    // user_version reads 2 while the operation is prepared, against 1 after completion in the
    // first test.
    EXPECT_EQ(sql("PRAGMA user_version; SELECT phase FROM operations;"), "2\nprepared\n");
    // The context: the ledger the operation leaves, the record files as
    // observed before (neither exists yet), the facts for the provider state.
    const std::string context = sql("SELECT CAST(context AS TEXT) FROM operations;");
    EXPECT_TRUE(context.starts_with(
        R"({"written_fields":{"agents/team.jsonc":["vexlor"],"settings.json":["hooks"],"themes/colors.toml":["vexlor"]},)"
        R"("ledger_before":{"parents":{".vexlor-setup-system":[)"))
        << context;
    // Only pieces are matched, since the ledger's parents listing is not spelled out here: both
    // the ledger and the state file show file null, and the applied facts start with the setup_id.
    EXPECT_NE(context.find(R"(]},"file":null},"state_before":{"parents":{},"file":null},"applied":{"setup_id":"setup.test",)"),
              std::string::npos)
        << context;
    // Four written paths in path order, matching the four change rows counted below.
    EXPECT_NE(context.find(R"("written_paths":["agents/team.jsonc","settings.json","skills/alpha/SKILL.md","themes/colors.toml"])"),
              std::string::npos)
        << context;
    EXPECT_EQ(sql("SELECT count(*) FROM changes;"), "4\n");
  }
  // Applying the prepared plan reaches the same installed state as a direct apply.
  const auto applied = apply(plan);
  ASSERT_EQ(applied.status, 0) << run_output(applied);
  EXPECT_EQ(text_member(reply_of(applied), "state"), "verified");
  expect_installed();

  // A second target: prepared, cancelled, and never applied.
  const std::string other_id = "operation_cancelled_000000000000001";
  // A second id, so the cancelled remove has its own row beside the completed install; it runs
  // without bundle options, as a remove needs none.
  const auto remove_plan = plan_remove(other_id);
  const auto cancel_prepared = run_program(apply_arguments(target, remove_plan, {"--prepare"}));
  ASSERT_EQ(cancel_prepared.status, 0) << run_output(cancel_prepared);
  const auto cancelled = run_program(apply_arguments(target, remove_plan, {"--cancel"}));
  ASSERT_EQ(cancelled.status, 0) << run_output(cancelled);
  EXPECT_EQ(cancelled.out, "{\"state\":\"cancelled\",\"operation_id\":\"" + other_id +
                               "\",\"operation\":\"remove\",\"plan_digest\":\"" + remove_plan.digest +
                               "\",\"expected_target_digest\":\"" +
                               text_member(remove_plan.plan, "expected_target_digest") +
                               "\",\"configuration_changed\":false}\n");
  // A cancel leaves no journal.json or transaction behind.
  EXPECT_FALSE(fs::exists(state("journal.json")));
  EXPECT_FALSE(fs::exists(state("transaction")));
  // Cancelling again answers the same reply.
  const auto cancelled_again = run_program(apply_arguments(target, remove_plan, {"--cancel"}));
  EXPECT_EQ(cancelled_again.out, cancelled.out);
  const auto tree = tree_of(target);
  // After a cancel both apply and --prepare with that plan are refused as stale, and neither
  // changes the tree.
  const auto refused = run_program(apply_arguments(target, remove_plan));
  EXPECT_EQ(refusal_of(refused), "stale: the exact forward configuration operation was cancelled");
  EXPECT_EQ(refusal_of(run_program(apply_arguments(target, remove_plan, {"--prepare"}))),
            "stale: the exact forward configuration operation was cancelled");
  EXPECT_EQ(tree_of(target), tree);
  // The cancelled remove never touched the installed keys.
  expect_installed();
}

// A prepared operation has touched nothing: after the user edits a host file
// the apply is refused naming the file and the commands that end the
// operation, and the printed cancel withdraws it, keeping the user's edit.
TEST_F(ForwardApplyCommand, AHostFileEditedAfterPreparingStopsTheApplyAndThePrintedCancelWithdrawsIt) {
  const Plan plan = plan_install();
  // The appended comment line makes the jsonc differ from what the prepared operation recorded.
  ASSERT_EQ(apply(plan, {"--prepare"}).status, 0);
  write_file(target + "/agents/team.jsonc", kJsonc + "// edited\n");
  const auto before = tree_of(target);
  const std::string refusal = refusal_of(apply(plan));
  EXPECT_TRUE(refusal.starts_with(
      "recovery_required: forward configuration request, content or physical target changed; recovery requires "
      "the original request; \"agents/team.jsonc\" was changed after the operation recorded it: undo that "
      "change, then run the same apply-operation again; it is finished by: apply-operation --target "))
      << refusal;
  // named_command takes the command printed after the kWithdrawnBy marker; it must be the
  // kFinishedBy command with --cancel appended.
  const std::string cancel = named_command(refusal, std::string(kWithdrawnBy));
  ASSERT_TRUE(cancel.ends_with(" --cancel")) << refusal;
  EXPECT_EQ(named_command(refusal, std::string(kFinishedBy)) + " --cancel", cancel);
  EXPECT_EQ(tree_of(target), before) << "the refused apply changed nothing";

  // run_printed runs the command as printed, so the shell quoting the program emits is exercised
  // too.
  const auto withdrawn = run_printed(cancel);
  ASSERT_EQ(withdrawn.status, 0) << cancel << "\n" << run_output(withdrawn);
  EXPECT_EQ(text_member(reply_of(withdrawn), "state"), "cancelled") << withdrawn.out;
  // The edit stays, the other host files keep their SetUp bytes, and skills never appeared, since
  // the prepare wrote no host file.
  EXPECT_EQ(read_text(target + "/agents/team.jsonc"), kJsonc + "// edited\n");
  EXPECT_EQ(read_text(target + "/settings.json"), kSettings);
  EXPECT_EQ(read_text(target + "/themes/colors.toml"), kToml);
  EXPECT_FALSE(fs::exists(target + "/skills"));
  EXPECT_FALSE(fs::exists(state("journal.json")));
  EXPECT_FALSE(fs::exists(state("transaction")));
  // The withdrawn operation answers stale from then on, and its row reads completed with no active
  // entry.
  EXPECT_EQ(refusal_of(apply(plan)), "stale: the exact forward configuration operation was cancelled");
  if (!capture("command -v sqlite3").empty()) {
    EXPECT_EQ(sql("SELECT phase, active IS NULL FROM operations;"), "completed|1\n");
  }
}

TEST_F(ForwardApplyCommand, RemoveTakesOutExactlyTheRecordedKeys) {
  ASSERT_EQ(apply(plan_install()).status, 0);
  // A line added after the install lets the remove show it keeps bytes it did not write.
  write_file(target + "/agents/team.jsonc", read_text(target + "/agents/team.jsonc") + "// added later\n");
  const Plan plan = plan_remove("operation_remove_00000000000000001");
  // One header line, then one line per recorded path in path order: the three configuration files
  // keep their remaining bytes, and SKILL.md, a whole file, is removed.
  const json::Value* effects = plan.plan.get("effects");
  ASSERT_TRUE(effects != nullptr && effects->is_array());
  std::vector<std::string> lines;
  for (const json::Value& line : effects->as_array()) lines.push_back(line.as_string());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "withdraw recorded configuration without creating a backup",
                       "withdraw owned content and retain the remaining bytes at agents/team.jsonc",
                       "withdraw owned content and retain the remaining bytes at settings.json",
                       "remove the recorded file skills/alpha/SKILL.md",
                       "withdraw owned content and retain the remaining bytes at themes/colors.toml",
                   }));
  const auto removed = run_program(apply_arguments(target, plan));
  ASSERT_EQ(removed.status, 0) << run_output(removed);
  EXPECT_EQ(text_member(reply_of(removed), "state"), "verified");
  // Each reading loses exactly its owned key and keeps the user's keys.
  EXPECT_EQ(python_reading(target + "/settings.json"), R"({"env":{"A":"1"},"model":"mine"})" "\n");
  EXPECT_EQ(python_reading(target + "/agents/team.jsonc"), R"({"depth":3,"team":["a","b"]})" "\n");
  EXPECT_EQ(python_reading(target + "/themes/colors.toml"),
            R"({"layers":[{"name":"x"}],"palette":{"red":1},"title":"mine"})" "\n");
  // The members the install appended go with their separators: the JSON
  // files are the user's bytes again, the line added since included.
  EXPECT_EQ(read_text(target + "/settings.json"), kSettings);
  // The jsonc comes back as the user's bytes plus the line added after the install.
  EXPECT_EQ(read_text(target + "/agents/team.jsonc"), kJsonc + "// added later\n");
  EXPECT_EQ(read_text(target + "/themes/colors.toml"), kToml);
  EXPECT_FALSE(fs::exists(target + "/skills/alpha/SKILL.md"));
  EXPECT_EQ(read_text(state("written-fields.json")), "{}");
}

// Host files as some editors leave them: a byte order mark in front of the
// JSON files, carriage returns and a final table in the TOML file. A forward
// install edits them after the mark, and a forward remove gives each back
// byte for byte.
TEST(ForwardRoundTrip, InstallThenRemoveGivesTheHostFilesBack) {
  TempDir scratch;
  const std::string target = scratch / "target";
  // The UTF-8 byte order mark.
  const std::string mark = "\xEF\xBB\xBF";
  // settings.json and colors.toml use CRLF line ends, the jsonc has comments and a trailing comma,
  // and the TOML file ends inside its palette table.
  const std::map<std::string, std::string> hosts = {
      {"settings.json", mark + "{\r\n  \"model\": \"mine\"\r\n}\r\n"},
      {"agents/team.jsonc", mark + "// mine\n{\n  \"team\": [\"a\"], // who\n}\n"},
      {"themes/colors.toml", "title = \"mine\"\r\n\r\n[palette]\r\nenabled = false\r\n"},
  };
  for (const auto& [path, bytes] : hosts) write_file(target + "/" + path, bytes);
  const Claim claim = make_bundle(
      scratch.path(), "round.zip",
      contributing_bundle(hosts.at("settings.json"), hosts.at("agents/team.jsonc"), hosts.at("themes/colors.toml")));
  // Plans and applies one operation with the same bundle options on both commands; EXPECT rather
  // than ASSERT lets the file comparisons still run after a bad state.
  const auto plan_and_apply = [&](const std::string& operation, const std::vector<std::string>& bundle,
                                  const std::string& id) {
    const Plan plan = plan_operation(
        plan_arguments(target, operation, with(bundle, {"--recovery-mode", "forward"}), "2099-01-01T00:00:00.000Z", id),
        scratch / (id + ".json"));
    const auto run = run_program(apply_arguments(target, plan, bundle));
    EXPECT_EQ(text_member(reply_of(run), "state"), "verified") << operation << ": " << run_output(run);
  };

  plan_and_apply("install", bundle_options(claim), kOperationId);
  // Read without the mark, which Python's JSON reader refuses.
  const auto reading_after_the_mark = [&](const std::string& path) {
    // The mark must still lead the file; the rest goes to a scratch copy for Python.
    const std::string bytes = read_text(target + "/" + path);
    EXPECT_TRUE(bytes.starts_with(mark)) << path;
    // The copy is named by base name only: "unmarked-settings.json" and "unmarked-team.jsonc"
    // don't collide.
    const std::string copy = scratch / ("unmarked-" + std::string(fs::path(path).filename()));
    write_file(copy, bytes.substr(mark.size()));
    return python_reading(copy);
  };
  EXPECT_EQ(reading_after_the_mark("settings.json"), R"({"hooks":{"on":true},"model":"mine"})" "\n");
  EXPECT_EQ(reading_after_the_mark("agents/team.jsonc"), R"({"team":["a"],"vexlor":{"x":1}})" "\n");
  // The TOML file has no mark and is read in place.
  EXPECT_EQ(python_reading(target + "/themes/colors.toml"),
            R"({"palette":{"enabled":false},"title":"mine","vexlor":{"mode":"dark"}})" "\n");

  // The remove gets no bundle options; it works from the recorded keys.
  plan_and_apply("remove", {}, "operation_remove_00000000000000001");
  // Byte equality with what was written, marks and CRLF included.
  for (const auto& [path, bytes] : hosts) EXPECT_EQ(read_text(target + "/" + path), bytes) << path;
}

// A forward operation left unfinished, by an interrupted apply or by
// --prepare, stops planning on both roads; each text names the operation and
// recover-operation, which, run through /bin/sh as printed, finishes the
// interrupted one and withdraws the prepared one from the journal alone.
TEST_F(ForwardApplyCommand, AnUnfinishedOperationNamesTheCommandThatEndsIt) {
  const Plan plan = plan_install();
  // shell_word quotes the target, so the printed command survives /bin/sh even with spaces in the
  // path.
  const std::string way_out = "recover-operation --target " + text::shell_word(target) + " --json";
  // The same text is expected in both cases, the interrupted apply and the prepare; after kEndedBy
  // comes way_out.
  const std::string forward_planning = "recovery_required: operation " + kOperationId +
                                       " is journaled as prepared; run recovery before planning; it is a forward "
                                       "install that has not finished" + std::string(kEndedBy) + way_out;
  // Plans under a new id with the given mode flags and gives the refusal text.
  const auto plan_again = [&](const std::vector<std::string>& mode) {
    return refusal_of(run_program(plan_arguments(target, "install", with(bundle_options(claim), mode),
                                                 "2099-01-01T00:00:00.000Z", "operation_next_00000000000000001")));
  };
  // Each case leaves the target in one unfinished state; phase and detail are what
  // recover-operation must report.
  struct Case {
    std::string name;
    std::function<void()> leave;
    std::string phase;  // what recovery found
    std::string detail;
  };
  const std::string named = "operation " + kOperationId + ", a forward install";
  const std::vector<Case> cases = {
      {"an apply stopped after its journal was in place",
       [&] {
         // Stopped before a rename; the first one after journal.json is a
         // host file's.
         for (std::uint64_t nth = 1; nth < 50 && !fs::exists(state("journal.json")); ++nth) {
           // Runs children with nth = 1, 2, ... on the same target until journal.json exists, at
           // most 49 tries; each must end with kFaultExit.
           ASSERT_EQ(apply_in_child(target, ForwardPlan{plan.file, plan.digest}, claim, nth, os::Call::rename),
                     kFaultExit);
         }
         ASSERT_TRUE(fs::exists(state("journal.json")));
       },
       "applying", named + ", was finished from what its journal recorded"},
      {"an operation prepared with --prepare", [&] { ASSERT_EQ(apply(plan, {"--prepare"}).status, 0); },
       "prepared", named + " that was only prepared, was withdrawn; no file was changed"},
  };
  // A cp -a copy of the untouched target, restored before each case so no case sees another's
  // state.
  const std::string pristine = scratch / "pristine";
  ASSERT_EQ(std::system(("cp -a '" + target + "' '" + pristine + "'").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + target + "' && cp -a '" + pristine + "' '" + target + "'").c_str()), 0);
    c.leave();
    // An ASSERT inside leave returns only from the lambda, so a fatal failure is checked here.
    if (HasFatalFailure()) return;
    EXPECT_EQ(plan_again({"--recovery-mode", "forward"}), forward_planning);
    // Planning without --recovery-mode gives the same refusal.
    EXPECT_EQ(plan_again({}), forward_planning) << "the backup road";
    const std::string command = named_command(forward_planning, std::string(kEndedBy));
    ASSERT_EQ(command, way_out);
    const auto ended = run_printed(command);
    ASSERT_EQ(ended.status, 0) << run_output(ended);
    const auto reply = reply_of(ended);
    EXPECT_EQ(text_member(reply, "state"), "verified");
    EXPECT_EQ(text_member(reply, "phase"), c.phase);
    EXPECT_EQ(text_member(reply, "detail"), c.detail);
    EXPECT_FALSE(fs::exists(state("journal.json")));
    EXPECT_FALSE(fs::exists(state("transaction")));
    // An interrupted apply ends fully installed; a prepared one leaves settings.json as the user
    // had it.
    if (c.phase == "applying") expect_installed();
    if (c.phase == "prepared") {
      EXPECT_EQ(read_text(target + "/settings.json"), kSettings);
    }
    // Once recovered, a new forward plan under another id succeeds.
    const auto planned = run_program(plan_arguments(target, "install",
                                                    with(bundle_options(claim), {"--recovery-mode", "forward"}),
                                                    "2099-01-01T00:00:00.000Z", "operation_next_00000000000000001"));
    EXPECT_EQ(planned.status, 0) << "planning goes on: " << run_output(planned);
  }
}

// A prepared operation's rows planted by someone else, spelled so that a
// path cut short at a zero byte would name the user's own skill: applying,
// cancelling, recovering and planning never reach that file, a refusal
// changes nothing, and planning afterwards names what lets the user out.
TEST_F(ForwardApplyCommand, PlantedJournalRowsNeverReachTheUsersFile) {
  // The rows are planted through sqlite3, so the test needs the tool.
  if (capture("command -v sqlite3").empty()) GTEST_SKIP() << "the sqlite3 tool is not installed";
  const Plan plan = plan_install();
  const auto rewrite = [&](const std::string& column, const std::string& from, const std::string& to) {
    const std::string statement = "UPDATE " + column.substr(0, column.find('.')) + " SET " +
                                  column.substr(column.find('.') + 1) + "=CAST(replace(CAST(" +
                                  column.substr(column.find('.') + 1) + " AS TEXT),'" + from + "','" + to +
                                  "') AS BLOB);";
    // Not read-only this time; any output, such as an SQL error, fails the ASSERT.
    ASSERT_EQ(capture("sqlite3 '" + database() + "' \"" + statement + "\" 2>&1"), "");
  };
  struct Row {
    std::string name;
    std::string column;
    std::string to;
  };
  // Each row swaps the recorded skill path for skills/userown.md followed by a zero byte or a
  // control character.
  const std::vector<Row> rows = {
      {"a logged change's path cut at a zero byte", "changes.metadata", R"(\"skills/userown.md\\u0000x\")"},
      {"a logged change's path with a control character", "changes.metadata", R"(\"skills/userown.md\\u001f\")"},
      {"a written path of the context cut at a zero byte", "operations.context", R"(\"skills/userown.md\\u0000x\")"},
  };
  // Three rows times four commands: twelve runs, each from a fresh copy of pristine.
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"the same apply", apply_arguments(target, plan, bundle_options(claim))},
      {"apply --cancel", apply_arguments(target, plan, with(bundle_options(claim), {"--cancel"}))},
      {"recover-operation", recover_arguments(target)},
      {"plan remove", plan_arguments(target, "remove", {"--recovery-mode", "forward"}, "2099-01-01T00:00:00.000Z",
                                     "operation_remove_00000000000000009")},
  };
  const std::string pristine = scratch / "pristine";
  ASSERT_EQ(std::system(("cp -a '" + target + "' '" + pristine + "'").c_str()), 0);
  for (const Row& row : rows) {
    for (const auto& [command, arguments] : commands) {
      SCOPED_TRACE(row.name + ", " + command);
      ASSERT_EQ(std::system(("rm -rf '" + target + "' && cp -a '" + pristine + "' '" + target + "'").c_str()), 0);
      // The user's file exists before the prepare, so a planted path could point at it.
      write_file(target + "/skills/userown.md", "the user's skill\n");
      ASSERT_EQ(apply(plan, {"--prepare"}).status, 0);
      rewrite(row.column, R"(\"skills/alpha/SKILL.md\")", row.to);
      // rewrite's ASSERT returns only from the lambda; stop here if it failed.
      if (HasFatalFailure()) return;
      const auto tree = tree_of(target);
      const auto run = run_program(arguments);
      // No run may end on a signal, and whatever it answers, the user's skill and settings.json
      // stay as written.
      EXPECT_EQ(run.signal, 0) << run_output(run);
      EXPECT_EQ(read_text(target + "/skills/userown.md"), "the user's skill\n") << run_output(run);
      EXPECT_EQ(read_text(target + "/settings.json"), kSettings) << run_output(run);
      // A non-zero exit or a refused reply counts as a refusal, which must leave the tree exactly
      // as before.
      if (run.status != 0 || text_member(reply_of(run), "state") == "refused") {
        EXPECT_EQ(tree_of(target), tree) << "a refusal changed the target: " << run_output(run);
      }
      const std::string planning = refusal_of(run_program(
          plan_arguments(target, "install", with(bundle_options(claim), {"--recovery-mode", "forward"}),
                         "2099-01-01T00:00:00.000Z", "operation_next_00000000000000001")));
      // refusal_of returns the whole output when planning is not refused; output starting with "{"
      // is then a reply, and nothing more is asked.
      if (planning.starts_with("{")) continue;
      // A refused planning must name a way out: apply-operation, recover-operation or a text with
      // "aside".
      EXPECT_TRUE(planning.find("apply-operation") != std::string::npos ||
                  planning.find("recover-operation") != std::string::npos || planning.find("aside") != std::string::npos)
          << "after " << run_output(run) << "\nplanning: " << planning;
    }
  }
}

// Another process in the journal (or in the target's lock) is a refusal at
// once, never a wait; the same apply goes through once it has left.
TEST_F(ForwardApplyCommand, ABusyJournalOrTargetLockRefusesAtOnce) {
  ASSERT_EQ(apply(plan_install()).status, 0);
  // A remove of the installed bundle; the tree is taken before any lock is held.
  const Plan plan = plan_remove("operation_remove_busy_000000000001");
  const auto tree = tree_of(target);
  // The journal's lock and the target's lock, tried in turn.
  for (const std::string& lock : {state("forward/records.lock"), state("target.lock")}) {
    SCOPED_TRACE(lock);
    // hold_lock_elsewhere returns the function that lets the lock go.
    const std::function<void()> release = hold_lock_elsewhere(lock);
    const auto started = std::chrono::steady_clock::now();
    const auto refused = run_program(apply_arguments(target, plan));
    const auto waited = std::chrono::steady_clock::now() - started;
    // Released straight after the run and before any check, so a failed expectation never leaves
    // the lock held for the next round.
    release();
    // The two locks give different texts; only the target lock's names its path.
    EXPECT_EQ(refusal_of(refused), lock.ends_with("records.lock")
                                       ? "provider_unavailable: transaction metadata is held by another process"
                                       : "provider_unavailable: another process holds " + lock);
    // Under 20 seconds, against the 60 the holder keeps it, shows the apply did not wait.
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the lock is held for 60 seconds";
    EXPECT_EQ(tree_of(target), tree);
  }
  // With both locks free the same plan applies and verifies.
  EXPECT_EQ(text_member(reply_of(run_program(apply_arguments(target, plan))), "state"), "verified");
}

}  // namespace
}  // namespace vss
