/*
 * Drives the forward operation through its phases against a real target directory and its journal
 * database. The phases covered are admission, prepare, apply, finish, close and cancel, plus
 * clearing the transaction, which lives under the state directory as journal.json and the
 * "transaction" staging directory. The ForwardPhases fixture writes three files and opens the
 * journal, and planned() builds three changes: a create under directories that do not exist yet, a
 * replace with a new mode, and a delete. Tests call the phase functions in order and check the
 * operations and changes tables with SQL, the files below the target, and the exact refusal
 * messages. Refusals carry the fixed journal message with the recovery-required kind, and those
 * naming a path quote it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/forward/apply_close.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/forward/operation_records.hpp"
#include "setup_core/forward/transaction_directory.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_core/text/shell_word.hpp"
#include "support/forward_target.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::forward {
namespace {

using Rows = std::vector<std::vector<std::string>>;
// The context stored with an admitted operation. It is checked both as the row's text and as the
// value classify_operation returns, and it is emptied to {} once the operation completes.
const json::Value kContext = *json::parse_json(R"({"written_fields":{"a":1}})");

// Requires the fixed message exactly, so a refusal that names a path or directory fails this
// helper and needs one of the other checks.
void expect_journal_refusal(const Status& status, const std::string& what) {
  ASSERT_FALSE(status) << what;
  EXPECT_EQ(status.error().message, kForwardJournalErrorMessage) << what;
  EXPECT_EQ(status.error().kind, RuntimeErrorKind::recovery_required) << what;
}

// The journal error for a covered file edited after it was recorded names it.
void expect_path_changed(const Status& status, const std::string& path, const std::string& what) {
  ASSERT_FALSE(status) << what;
  EXPECT_EQ(status.error().message, forward_path_changed_error(path).message) << what;
  EXPECT_TRUE(status.error().message.starts_with(kForwardJournalErrorMessage)) << what;
  // The named path appears in double quotes after the fixed message.
  EXPECT_NE(status.error().message.find("\"" + path + "\""), std::string::npos) << what;
  EXPECT_EQ(status.error().kind, RuntimeErrorKind::recovery_required) << what;
}

template <typename T>
Status as_status(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// A target with a file to replace, one to delete and a directory to create
// into; the journal open on it.
class ForwardPhases : public ::testing::Test {
 public:
  // replace.json and delete.txt are planned targets. keep.txt is never planned and must come
  // through every phase unchanged, as after_files expects.
  void SetUp() override {
    testing::write_file(at("keep.txt"), "kept", 0644);
    testing::write_file(at("replace.json"), "{\"old\":1}", 0644);
    testing::write_file(at("delete.txt"), "bye", 0600);
    reopen();
  }
  // Closes the open journal before opening it again, so a test can act as a later run. ASSERT here
  // returns only from reopen, so callers continue even if the open failed.
  void reopen() {
    journal.reset();
    auto opened = testing::open_journal(target());
    ASSERT_TRUE(opened) << opened.error().message;
    journal.emplace(std::move(*opened));
  }
  [[nodiscard]] std::string target() const { return dir / "target"; }
  [[nodiscard]] std::string at(const std::string& path) const { return target() + "/" + path; }
  [[nodiscard]] std::string state(const std::string& name) const {
    return target() + "/" + testing::kStateDir + "/" + name;
  }
  std::vector<ForwardChange> planned() {
    return {testing::plan_change(target(), "new/dir/made.json", FileContent{"{\"made\":true}", 0644}),
            testing::plan_change(target(), "replace.json", FileContent{"{\"new\":2}", 0640}),
            testing::plan_change(target(), "delete.txt", std::nullopt)};
  }
  // Expected target contents after completion. Modes are printed in decimal: 420 is 0644, 416 is
  // 0640 and 384 is 0600. The ledger and the provider state file are written by the final changes.
  testing::FileMap after_files(const Admission& request) {
    testing::FileMap files = testing::files_below(target());
    files.erase("delete.txt");
    files["new/dir/made.json"] = "mode 420: {\"made\":true}";
    files["replace.json"] = "mode 416: {\"new\":2}";
    files[std::string(testing::kStateDir) + "/written-fields.json"] = "mode 384: " + testing::final_ledger_bytes(request);
    files["KELVO-VEXLOR-PROVIDER.json"] = "mode 384: " + testing::final_state_bytes(request);
    return files;
  }
  Rows rows(const std::string& sql) {
    auto result = testing::query(journal->connection().get(), sql);
    EXPECT_TRUE(result) << sql;
    return result ? *result : Rows{};
  }
  // On failure the error is recorded as a test failure and none is returned.
  RecordedOperation classify(const Admission& request) {
    auto classified = classify_operation(*journal, request);
    EXPECT_TRUE(classified) << classified.error().message;
    return classified ? classified->recorded : RecordedOperation::none;
  }

  testing::MemoryTempDir memory;
  testing::TempDir dir;
  std::optional<ForwardJournal> journal;
};

TEST_F(ForwardPhases, AOneStepOperationRunsToCompletionAndLeavesNoTransaction) {
  const Admission request = testing::request_for("one");
  const std::vector<ForwardChange> changes = planned();
  testing::FileMap expected = after_files(request);
  EXPECT_EQ(classify(request), RecordedOperation::none);
  ASSERT_TRUE(admit_forward_operation(*journal, request, kContext, changes, false));
  // A one-step admission goes straight to applying and marks the row active, but no stage is
  // recorded until the first apply.
  EXPECT_EQ(rows("SELECT phase, active, stage IS NULL, CAST(context AS TEXT) FROM operations"),
            (Rows{{"applying", "1", "1", "{\"written_fields\":{\"a\":1}}"}}));
  auto classified = classify_operation(*journal, request);
  ASSERT_TRUE(classified);
  EXPECT_EQ(classified->recorded, RecordedOperation::applying);
  EXPECT_EQ(*classified->context, kContext);

  // The first apply creates journal.json and the staging directory and records the stage.
  ASSERT_TRUE(apply_recorded_changes(*journal, request));
  // The transaction is in place: journal.json in the writer's form, an empty
  // staging directory whose identity is the stage.
  EXPECT_EQ(testing::mode_of(state("journal.json")), 0600);
  // The file on disk must be the canonical bytes of the record, with backup_ref written as null
  // and no target_scope member.
  auto journal_bytes = json::canonical_json(json::Value(*build_journal_json(forward_journal_record(request))));
  EXPECT_EQ(testing::read_file(state("journal.json")), *journal_bytes);
  EXPECT_NE(journal_bytes->find("\"backup_ref\":null"), std::string::npos);
  EXPECT_EQ(journal_bytes->find("target_scope"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(state("transaction")));
  EXPECT_EQ(rows("SELECT stage IS NOT NULL FROM operations"), (Rows{{"1"}}));
  // Applying again performs nothing new.
  const testing::FileMap applied = testing::files_below(target());
  ASSERT_TRUE(apply_recorded_changes(*journal, request));
  EXPECT_EQ(testing::files_below(target()), applied);
  // Close is refused while the phase is still applying; only finish moves it on.
  expect_journal_refusal(as_status(close_forward_operation(*journal, request)), "close while applying");

  ForwardChange ledger = testing::plan_change(target(), std::string(testing::kStateDir) + "/written-fields.json",
                                              FileContent{testing::final_ledger_bytes(request), 0600});
  ForwardChange state_file = testing::plan_change(target(), "KELVO-VEXLOR-PROVIDER.json",
                                                  FileContent{testing::final_state_bytes(request), 0600});
  // changes[1] is replace.json, already in the change log, so a final change on the same path is
  // refused.
  const FinalChanges logged_path = {ledger, changes[1]};
  expect_journal_refusal(finish_forward_operation(*journal, request, logged_path, testing::final_outcome(request)),
                         "a final change on a logged path");
  ASSERT_TRUE(finish_forward_operation(*journal, request, {ledger, state_file}, testing::final_outcome(request)));
  // The three planned changes occupy sequences below 3, so the two final changes follow as 3 and
  // 4, five rows in all.
  EXPECT_EQ(rows("SELECT sequence, CAST(payload AS TEXT) FROM changes WHERE sequence>=3"),
            (Rows{{"3", testing::final_ledger_bytes(request)}, {"4", testing::final_state_bytes(request)}}));
  expect_journal_refusal(mark_operation_finishing(*journal, "one", {ledger, state_file}, testing::final_outcome(request)),
                         "finishing twice");
  EXPECT_EQ(rows("SELECT count(*) FROM changes"), (Rows{{"5"}})) << "a refused finish inserts no final change";
  EXPECT_EQ(classify(request), RecordedOperation::finishing);

  // After finishing, apply is run again before close.
  ASSERT_TRUE(apply_recorded_changes(*journal, request));
  // close returns the final outcome. It removes the transaction and journal.json, marks the row
  // completed with active NULL and an emptied context, and deletes every change row.
  auto closed = close_forward_operation(*journal, request);
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(*closed, testing::final_outcome(request));
  EXPECT_EQ(testing::files_below(target()), expected);
  EXPECT_FALSE(testing::exists(state("transaction")));
  EXPECT_FALSE(testing::exists(state("journal.json")));
  EXPECT_EQ(rows("SELECT phase, active, CAST(context AS TEXT) FROM operations"), (Rows{{"completed", "NULL", "{}"}}));
  EXPECT_EQ(rows("SELECT count(*) FROM changes"), (Rows{{"0"}}));
  EXPECT_EQ(classify(request), RecordedOperation::completed);
  EXPECT_EQ(rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
}

TEST_F(ForwardPhases, PrepareIsRepeatableThenApplyMovesItOn) {
  const Admission request = testing::request_for("two");
  const std::vector<ForwardChange> changes = planned();
  const testing::FileMap before = testing::files_below(target());
  auto first = prepare_operation(*journal, request, kContext, changes);
  ASSERT_TRUE(first) << first.error().message;
  auto second = prepare_operation(*journal, request, kContext, changes);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // The prepared answer carries the operation id, both digests and configuration_changed false.
  EXPECT_EQ(json::to_compact_json(*first),
            "{\"state\":\"prepared\",\"operation_id\":\"two\",\"operation\":\"install\",\"plan_digest\":\"" +
                request.plan_digest + "\",\"expected_target_digest\":\"" + request.target_precondition_digest +
                "\",\"configuration_changed\":false}");
  EXPECT_EQ(rows("SELECT count(*), phase, stage IS NOT NULL FROM operations"), (Rows{{"1", "prepared", "1"}}));
  testing::FileMap with_transaction = before;
  // Entries under the state directory are dropped from both maps, since preparing writes
  // journal.json and the transaction there; only the covered files must be unchanged.
  for (auto it = with_transaction.begin(); it != with_transaction.end();) {
    it = it->first.starts_with(testing::kStateDir) ? with_transaction.erase(it) : std::next(it);
  }
  testing::FileMap target_now = testing::files_below(target());
  for (auto it = target_now.begin(); it != target_now.end();) {
    it = it->first.starts_with(testing::kStateDir) ? target_now.erase(it) : std::next(it);
  }
  EXPECT_EQ(target_now, with_transaction) << "preparing changes no file of the target";
  EXPECT_TRUE(testing::exists(state("journal.json")));
  // The same id with a different plan digest is refused rather than treated as a repeat.
  expect_journal_refusal(as_status(prepare_operation(*journal, testing::request_for("two", 'c'), kContext, changes)),
                         "a known id with another plan digest");

  // mark_operation_applying moves a prepared operation on, after which prepare is refused.
  ASSERT_TRUE(mark_operation_applying(*journal, request));
  EXPECT_EQ(classify(request), RecordedOperation::applying);
  expect_journal_refusal(as_status(prepare_operation(*journal, request, kContext, changes)), "prepare while applying");
  auto done = testing::run_to_end(*journal, request, changes);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::files_below(target()), after_files(request));
  // Once completed, a repeated prepare answers with the final outcome instead of preparing again.
  auto again = prepare_operation(*journal, request, kContext, changes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, testing::final_outcome(request)) << "a completed request answers its outcome";
}

TEST_F(ForwardPhases, AdmissionRefusals) {
  const Admission request = testing::request_for("r");
  struct Case {
    const char* name;
    std::function<void(ForwardPhases&)> meddle;
    std::string edited;  // the covered file the refusal names, if any
    std::string parent = "";  // the parent directory it names, if any
  };
  // The first two cases leave state from an earlier transaction and get the plain message. Editing
  // a planned file names that file. Creating the planned-absent path makes "new" exist, so the
  // directory "new" is named. Re-creating delete.txt with mode 0640 names the file.
  const std::vector<Case> cases = {
      {"journal.json present", [](ForwardPhases& f) { testing::write_file(f.state("journal.json"), "{}", 0600); }, ""},
      {"transaction entry present", [](ForwardPhases& f) { testing::write_file(f.state("transaction"), "", 0600); },
       ""},
      {"a planned file edited", [](ForwardPhases& f) { testing::write_file(f.at("replace.json"), "{\"old\":2}"); },
       "replace.json"},
      {"a planned absent path created", [](ForwardPhases& f) { testing::write_file(f.at("new/dir/made.json"), "x"); },
       "", "new"},
      {"a planned file re-created with another mode",
       [](ForwardPhases& f) {
         std::filesystem::remove(f.at("delete.txt"));
         testing::write_file(f.at("delete.txt"), "bye", 0640);
       },
       "delete.txt"},
  };
  for (const Case& c : cases) {
    // planned() is called before each case's meddling, and earlier cases are not undone except for
    // the removals below, so each case starts from the files the previous one left.
    const std::vector<ForwardChange> changes = planned();
    c.meddle(*this);
    const Status admitted = admit_forward_operation(*journal, request, kContext, changes, false);
    if (!c.parent.empty()) {
      ASSERT_FALSE(admitted) << c.name;
      EXPECT_EQ(admitted.error().message, std::string(kForwardJournalErrorMessage) + "; the directory \"" + c.parent +
                                              "\" is not as the operation recorded it: put it back as it was, then "
                                              "run the same apply-operation again")
          << c.name;
    } else if (c.edited.empty()) {
      expect_journal_refusal(admitted, c.name);
    } else {
      expect_path_changed(admitted, c.edited, c.name);
    }
    // A refused admission inserts no row; the removals then clear what the case added before the
    // next one.
    EXPECT_EQ(rows("SELECT count(*) FROM operations"), (Rows{{"0"}})) << c.name << ": nothing inserted";
    std::filesystem::remove_all(state("journal.json"));
    std::filesystem::remove_all(state("transaction"));
    std::filesystem::remove_all(at("new"));
  }

  // An editor's unchanged save: the same bytes and mode in a new file are
  // the planned state.
  const std::vector<ForwardChange> changes = planned();
  // Writing to a temporary name and renaming over the original gives a new inode with the same
  // bytes and mode, and admission accepts it as the planned state.
  testing::write_file(at("delete.txt.saving"), testing::read_file(at("delete.txt")),
                      static_cast<unsigned>(testing::mode_of(at("delete.txt"))));
  std::filesystem::rename(at("delete.txt.saving"), at("delete.txt"));
  ASSERT_TRUE(admit_forward_operation(*journal, request, kContext, changes, false));
  // A second active operation is refused at the count and by the index.
  expect_journal_refusal(begin_operation(*journal, testing::request_for("s"), kContext, {}, false), "second active");
  expect_journal_refusal(begin_operation(*journal, testing::request_for("s"), kContext, {}, true), "second active, two-step");
  EXPECT_EQ(rows("SELECT id FROM operations"), (Rows{{"r"}}));
  // An id containing a space makes the request invalid, and classify_operation refuses it.
  Admission invalid = testing::request_for("bad id");
  expect_journal_refusal(as_status(classify_operation(*journal, invalid)), "an invalid request");
}

TEST_F(ForwardPhases, TheTransactionIsOnlyEverTheOperationsOwn) {
  const Admission request = testing::request_for("t");
  const std::vector<ForwardChange> changes = planned();
  ASSERT_TRUE(admit_forward_operation(*journal, request, kContext, changes, false));
  // A file left in `transaction` while no stage is recorded.
  testing::make_dir(state("transaction"));
  testing::write_file(state("transaction/leftover"), "x");
  expect_journal_refusal(apply_recorded_changes(*journal, request), "a leftover in an unstaged transaction");
  EXPECT_EQ(testing::read_file(at("replace.json")), "{\"old\":1}");
  std::filesystem::remove_all(state("transaction"));
  // A stop between creating `transaction` and recording the stage.
  testing::make_dir(state("transaction"));
  ASSERT_TRUE(apply_recorded_changes(*journal, request));
  // Replaced after the stage was recorded: refused, and no new one is made.
  std::filesystem::remove_all(state("transaction"));
  testing::make_dir(state("transaction"));
  expect_journal_refusal(apply_recorded_changes(*journal, request), "transaction replaced");
  std::filesystem::remove_all(state("transaction"));
  expect_journal_refusal(apply_recorded_changes(*journal, request), "transaction removed");
  EXPECT_FALSE(testing::exists(state("transaction")));
}

TEST_F(ForwardPhases, AnEditBeforeJournalJsonStopsTheApplyBeforeAnythingIsWritten) {
  const Admission request = testing::request_for("e");
  const std::vector<ForwardChange> changes = planned();
  ASSERT_TRUE(admit_forward_operation(*journal, request, kContext, changes, false));
  // The edit comes after admission but before the first apply.
  testing::write_file(at("delete.txt"), "edited", 0600);
  const Status refused = apply_recorded_changes(*journal, request);
  ASSERT_FALSE(refused);
  // The refusal names the file and gives a shell command, quoted with shell_word, that moves it
  // aside to a ".kept" name.
  EXPECT_EQ(refused.error().message,
            forward_path_kept_error("delete.txt", "mv -- " + text::shell_word(at("delete.txt")) + " " +
                                                      text::shell_word(at("delete.txt") + ".kept"))
                .message);
  // Nothing was started: no transaction, no journal.json and no stage recorded.
  EXPECT_FALSE(testing::exists(state("transaction")));
  EXPECT_FALSE(testing::exists(state("journal.json")));
  EXPECT_EQ(rows("SELECT stage IS NULL FROM operations"), (Rows{{"1"}}));
}

// Replaces the first occurrence only. The text must contain the member, since a position of npos
// makes std::string::replace throw out_of_range.
std::string with_schema_2(std::string text) {
  const std::string from = "\"schema_version\":1";
  text.replace(text.find(from), from.size(), "\"schema_version\":2");
  return text;
}

TEST_F(ForwardPhases, JournalJsonIsReadStrictly) {
  const Admission request = testing::request_for("j");
  const std::string expected = *json::canonical_json(json::Value(*build_journal_json(forward_journal_record(request))));
  const std::string digest_a = request.plan_digest;
  const std::string digest_b = request.target_precondition_digest;
  // Members in sorted key order without backup_ref; each case adds to or alters this list.
  const std::string members = "\"operation\":\"install\",\"operation_id\":\"j\",\"phase\":\"prepared\",\"plan_digest\":\"" +
                              digest_a + "\",\"schema_version\":1,\"target_precondition_digest\":\"" + digest_b + "\"";
  struct Case {
    const char* name;
    std::string bytes;
    bool reads;
  };
  // Member order and whitespace are free. An extra member, a missing backup_ref, any target_scope
  // member and schema 2 are refused. For the size cap, the closing brace is replaced by spaces and
  // then restored: (size − 1) + (65536 − size) + 1 gives exactly 65536 bytes, which is accepted,
  // while 65537 is refused.
  const std::vector<Case> cases = {
      {"the writer's bytes", expected, true},
      {"another order with spaces",
       "{ \"target_precondition_digest\" : \"" + digest_b + "\",\n \"schema_version\": 1, \"plan_digest\":\"" + digest_a +
           "\", \"phase\":\"prepared\", \"operation_id\":\"j\", \"operation\":\"install\", \"backup_ref\":null }",
       true},
      {"an extra member", "{\"backup_ref\":null,\"extra\":1," + members + "}", false},
      {"no backup_ref", "{" + members + "}", false},
      {"target_scope null", "{\"backup_ref\":null,\"target_scope\":null," + members + "}", false},
      {"schema 2", with_schema_2("{\"backup_ref\":null," + members + "}"), false},
      {"committed", "{\"backup_ref\":null," + members.substr(0, members.find("prepared")) + "committed" +
                        members.substr(members.find("prepared") + 8) + "}", true},
      {"exactly 65536 bytes", expected.substr(0, expected.size() - 1) + std::string(65536 - expected.size(), ' ') + "}", true},
      {"65537 bytes", expected.substr(0, expected.size() - 1) + std::string(65537 - expected.size(), ' ') + "}", false},
  };
  for (const Case& c : cases) {
    testing::write_file(state("journal.json"), c.bytes, 0600);
    auto read = load_journal_record(*journal);
    ASSERT_EQ(read.has_value(), c.reads) << c.name << ": " << c.bytes;
    if (read) {
      ASSERT_TRUE(*read) << c.name;
      // The "committed" spelling reads, but it is not equal to the record of this request.
      EXPECT_EQ(**read == forward_journal_record(request), std::string(c.name) != "committed") << c.name;
    }
  }
}

TEST_F(ForwardPhases, ClearingLeavesWhatIsNotTheOperationsOwn) {
  const Admission request = testing::request_for("c");
  auto done = testing::run_to_end(*journal, request, planned());
  ASSERT_TRUE(done) << done.error().message;
  auto row = load_operation(*journal, request);
  ASSERT_TRUE(row && *row);

  // Another operation's journal: left alone, and clearing succeeds.
  Journal foreign = forward_journal_record(testing::request_for("other"));
  // A backup_ref makes this journal differ from what this operation would write, besides its other
  // id.
  foreign.backup_ref = "slot-1";
  const std::string foreign_bytes = *json::canonical_json(json::Value(*build_journal_json(foreign)));
  testing::write_file(state("journal.json"), foreign_bytes, 0600);
  // Clearing succeeds and leaves the other operation's journal.json as it was.
  ASSERT_TRUE(clear_forward_transaction(*journal, **row));
  EXPECT_EQ(testing::read_file(state("journal.json")), foreign_bytes);
  std::filesystem::remove(state("journal.json"));

  // A crash between removing `transaction` and unlinking journal.json.
  testing::write_file(state("journal.json"),
                      *json::canonical_json(json::Value(*build_journal_json(forward_journal_record(request)))), 0600);
  EXPECT_EQ(classify(request), RecordedOperation::completed);
  EXPECT_FALSE(testing::exists(state("journal.json")));

  // A `transaction` that is not the stage is never removed.
  testing::make_dir(state("transaction"));
  testing::write_file(state("journal.json"),
                      *json::canonical_json(json::Value(*build_journal_json(forward_journal_record(request)))), 0600);
  expect_journal_refusal(clear_forward_transaction(*journal, **row), "a foreign transaction directory");
  EXPECT_TRUE(testing::exists(state("transaction")));
  EXPECT_TRUE(testing::exists(state("journal.json")));
}

TEST_F(ForwardPhases, CancelBeforeEffectsOnlyAndForGood) {
  const std::vector<ForwardChange> changes = planned();
  const testing::FileMap before = testing::files_below(target());

  // Prepared: cancelled, its transaction cleared, and it stays cancelled.
  const Admission prepared = testing::request_for("p");
  // A prepared operation is cancelled; its transaction is cleared and its row marked completed and
  // inactive.
  ASSERT_TRUE(prepare_operation(*journal, prepared, kContext, changes));
  auto cancelled = cancel_forward_operation(*journal, prepared);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(*cancelled, build_cancel_outcome(prepared));
  EXPECT_FALSE(testing::exists(state("transaction")));
  EXPECT_FALSE(testing::exists(state("journal.json")));
  EXPECT_EQ(rows("SELECT phase, active FROM operations WHERE id='p'"), (Rows{{"completed", "NULL"}}));
  EXPECT_EQ(classify(prepared), RecordedOperation::cancelled);
  EXPECT_TRUE(cancel_forward_operation(*journal, prepared)) << "cancelling again answers again";
  // A cancelled request stays cancelled: running it again fails with the "cancelled" message and
  // the target is untouched.
  auto rerun = testing::run_to_end(*journal, prepared, changes);
  ASSERT_FALSE(rerun) << "a cancelled request never runs";
  EXPECT_EQ(rerun.error().message, "cancelled");
  EXPECT_EQ(testing::files_below(target()), before);

  // Unknown: recorded as cancelled at once.
  const Admission unknown = testing::request_for("u");
  // An id never seen is recorded as cancelled right away.
  ASSERT_TRUE(cancel_forward_operation(*journal, unknown));
  EXPECT_EQ(classify(unknown), RecordedOperation::cancelled);

  // Applying without stage: cancelled; applying with stage: refused.
  const Admission unstaged = testing::request_for("a");
  // Without a stage no effect has started, so cancel succeeds. After apply has recorded a stage,
  // cancel is refused and the operation stays applying.
  ASSERT_TRUE(admit_forward_operation(*journal, unstaged, kContext, changes, false));
  ASSERT_TRUE(cancel_forward_operation(*journal, unstaged));
  const Admission started = testing::request_for("s");
  ASSERT_TRUE(admit_forward_operation(*journal, started, kContext, changes, false));
  ASSERT_TRUE(apply_recorded_changes(*journal, started));
  expect_journal_refusal(as_status(cancel_forward_operation(*journal, started)), "cancel after effects started");
  EXPECT_EQ(classify(started), RecordedOperation::applying);
  EXPECT_NE(testing::files_below(target()), before);
  // A completed operation is not cancelled either.
  ASSERT_TRUE(testing::run_to_end(*journal, started, changes));
  expect_journal_refusal(as_status(cancel_forward_operation(*journal, started)), "cancel after completion");
  EXPECT_EQ(rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
}

// A prepared operation has touched no covered file: its cancel withdraws it
// in a later run whatever the user has done to those files since, and leaves
// them as the user left them.
TEST_F(ForwardPhases, APreparedOperationIsWithdrawnWhateverItsFilesHoldNow) {
  const Admission request = testing::request_for("c");
  // Reopening makes the cancel happen as a later run.
  ASSERT_TRUE(prepare_operation(*journal, request, kContext, planned()));
  reopen();
  // The user edits, deletes and creates planned paths; the cancel must succeed and leave each of
  // them as the user left it.
  testing::write_file(at("replace.json"), "{\"mine\":1}", 0600);
  std::filesystem::remove(at("delete.txt"));
  testing::write_file(at("new/dir/made.json"), "theirs", 0644);
  auto cancelled = cancel_forward_operation(*journal, request);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(*cancelled, build_cancel_outcome(request));
  EXPECT_EQ(testing::read_file(at("replace.json")), "{\"mine\":1}");
  EXPECT_FALSE(testing::exists(at("delete.txt")));
  EXPECT_EQ(testing::read_file(at("new/dir/made.json")), "theirs");
  EXPECT_FALSE(testing::exists(state("transaction")));
  EXPECT_FALSE(testing::exists(state("journal.json")));
  EXPECT_EQ(classify(request), RecordedOperation::cancelled);
}

// A directory re-created from a copy of itself (same contents, new inode), as
// a checkout or a restore from a copy leaves it: within the run that recorded
// it, a change the refusal names; in a later run the same directory, and the
// operation goes on. The whole target put back from a copy is the same.
TEST_F(ForwardPhases, ARecreatedDirectoryIsAChangeWithinARunAndTheSameOneInTheNext) {
  // Copies recursively, removes the original and renames the copy into place: same contents, new
  // inode.
  const auto recreate = [](const std::string& path) {
    std::filesystem::copy(path, path + ".copy", std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(path);
    std::filesystem::rename(path + ".copy", path);
  };
  testing::write_file(at("sub/edit.json"), "{\"old\":1}", 0644);
  std::vector<ForwardChange> changes = planned();
  changes.push_back(testing::plan_change(target(), "sub/edit.json", FileContent{"{\"new\":1}", 0644}));
  const Admission request = testing::request_for("d");
  ASSERT_TRUE(prepare_operation(*journal, request, kContext, changes));

  // Within the same run the re-created "sub" is refused by name, the operation stays prepared and
  // sub/edit.json is not written.
  recreate(at("sub"));
  const auto refused = testing::run_to_end(*journal, request, changes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, std::string(kForwardJournalErrorMessage) +
                                         "; the directory \"sub\" is not as the operation recorded it: put it back "
                                         "as it was, then run the same apply-operation again");
  EXPECT_EQ(classify(request), RecordedOperation::prepared);
  EXPECT_EQ(testing::read_file(at("sub/edit.json")), "{\"old\":1}");

  // The journal is closed before the whole target, its state directory included, is re-created.
  // After reopening, the same operation runs to completion.
  journal.reset();
  recreate(target());
  reopen();
  const auto finished = testing::run_to_end(*journal, request, changes);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(testing::read_file(at("sub/edit.json")), "{\"new\":1}");
  EXPECT_EQ(testing::read_file(at("replace.json")), "{\"new\":2}");
  EXPECT_FALSE(testing::exists(at("delete.txt")));
  EXPECT_FALSE(testing::exists(state("transaction")));
  EXPECT_FALSE(testing::exists(state("journal.json")));
  EXPECT_EQ(rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
}

// A request never seen before is answered only once its row is recorded and
// what is left of its transaction is gone: a journal.json of the same request
// (left by a journal database put back from an older copy, say) goes with it.
TEST_F(ForwardPhases, CancelOfAnUnseenRequestClearsItsLeftoverJournal) {
  const Admission unseen = testing::request_for("left");
  // A journal.json of this same request is left with no row recorded.
  testing::write_file(state("journal.json"),
                      *json::canonical_json(json::Value(*build_journal_json(forward_journal_record(unseen)))), 0600);
  // The cancel records the row and removes that journal.json before answering.
  auto cancelled = cancel_forward_operation(*journal, unseen);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(*cancelled, build_cancel_outcome(unseen));
  EXPECT_FALSE(testing::exists(state("journal.json")));
  EXPECT_EQ(classify(unseen), RecordedOperation::cancelled);
}

// records.lock replaced after the cancel's last look at the target and
// before its transaction: the store guard names the store as changed and
// nothing is recorded, rather than the write failing inside the transaction.
TEST_F(ForwardPhases, CancelChecksTheStoreGuardBeforeItsTransaction) {
  const Admission prepared = testing::request_for("guard");
  ASSERT_TRUE(prepare_operation(*journal, prepared, kContext, planned()));
  // The layer calls of the checks a cancel of a prepared operation runs
  // before it records anything, run here on their own.
  const std::uint64_t start = os::layer_call_count();
  ASSERT_TRUE(verify_target_identity(*journal));
  ASSERT_TRUE(load_operation(*journal, prepared));
  const std::uint64_t checks = os::layer_call_count() - start;

  const std::string lock = state("forward/records.lock");
  // Renaming a new file over records.lock keeps the path but changes the file's identity.
  const auto replace_lock = [&] {
    testing::write_file(lock + ".new", "", 0600);
    std::filesystem::rename(lock + ".new", lock);
  };
  {
    // The hook runs just before the last call of those checks.
    os::ScopedFault fault({.call = os::Call::any, .nth = checks, .action = os::FaultAction::run_hook,
                           .hook = replace_lock});
    auto cancelled = cancel_forward_operation(*journal, prepared);
    // The fault must have been consumed, proving the hook ran during the cancel.
    EXPECT_FALSE(os::fault_pending());
    ASSERT_FALSE(cancelled);
    // The cancel fails with the store's identity message instead of failing inside its
    // transaction.
    EXPECT_EQ(cancelled.error().message, store::kStoreIdentityMessage);
  }
  // After reopening, the operation is still prepared, so nothing was recorded, and the same cancel
  // now succeeds.
  reopen();
  EXPECT_EQ(classify(prepared), RecordedOperation::prepared);
  EXPECT_TRUE(cancel_forward_operation(*journal, prepared)) << "the same cancel succeeds on the intact store";
}

}  // namespace
}  // namespace vss::forward
