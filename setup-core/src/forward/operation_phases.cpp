/*
 * Drives a forward operation through the phases recorded in the journal's operations table.
 * Admission inserts a row as 'prepared' for a two-step operation or as 'applying' otherwise.
 * Continuing a prepared row writes its transaction directory, and marking it applying moves it on.
 * Finishing logs final changes and moves the row to 'finishing'. Cancelling withdraws a prepared
 * row, or an applying row with no stage, as 'completed' with a cancel outcome. Entry points
 * validate the admission or the row's phase and re-check the target identity, and multi-row writes
 * run in one BEGIN IMMEDIATE transaction closed by end_sql_transaction, so a repeated prepare or
 * cancel answers from what is recorded.
 */
#include "setup_core/forward/operation_phases.hpp"

#include <algorithm>
#include <cerrno>

#include "forward/journal_failure.hpp"
#include "forward/journal_sql.hpp"
#include "setup_core/forward/apply_close.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/operation_records.hpp"
#include "setup_core/forward/recorded_identity.hpp"
#include "setup_core/forward/transaction_directory.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"

namespace vss::forward {
namespace {

// Builds the outcome shared by the prepared and cancelled answers, differing only in `state`;
// configuration_changed is always false here. classify_operation recognises a cancel by comparing
// a stored outcome with a freshly built one through same_json_value, so a change to the fields
// built here would make earlier recorded cancels read as plain completions.
ForwardOutcome build_outcome(const Admission& request, std::string_view state) {
  json::Object object;
  object.append_unique("state", json::Value(state));
  object.append_unique("operation_id", json::Value(request.operation_id));
  object.append_unique("operation", json::Value(request.operation));
  object.append_unique("plan_digest", json::Value(request.plan_digest));
  object.append_unique("expected_target_digest", json::Value(request.target_precondition_digest));
  object.append_unique("configuration_changed", json::Value(false));
  return json::Value(std::move(object));
}

// Yields the row only when it exists and is in exactly the named phase; both a missing row and any
// other phase end in a check failure naming that phase.
Result<OperationRow> load_in_phase(ForwardJournal& journal, const Admission& request, std::string_view phase) {
  auto row = load_operation(journal, request);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->phase != phase) return detail::check_failure("the operation is not " + std::string(phase));
  return std::move(**row);
}

// No journal.json and no `transaction` entry: nothing of another operation
// (or of this one) is in flight on the target.
Status require_nothing_staged(ForwardJournal& journal);

// For each planned change the recorded parent chain is compared before the file itself, and the
// first mismatch ends the loop. observe_target_path verifies the target identity again for every
// path, so a target replaced partway through is refused rather than observed.
Status require_paths_as_planned(const ForwardJournal& journal, const std::vector<ForwardChange>& changes) {
  for (const ForwardChange& change : changes) {
    auto observed = observe_target_path(journal, change.path);
    if (!observed) return std::unexpected(std::move(observed.error()));
    if (auto parents = check_same_parents(change.before.parents, observed->observation.parents); !parents) {
      return parents;
    }
    if (!same_file_state(observed->observation.file, change.before.file)) {
      return std::unexpected(forward_path_changed_error(change.path));
    }
  }
  return {};
}

// Brings a version 1 journal to version 2 in its own transaction, so that a
// row may carry the phase 'prepared'.
Status ensure_version_2(ForwardJournal& journal) {
  // Checked first so that user_version is read from the store the journal opened.
  if (auto guard = store::verify_store_guard(journal.store()); !guard) return guard;
  auto version = store::query_integer(journal.connection(), "PRAGMA user_version");
  if (!version) return detail::sql_failure(std::move(version.error()));
  // Already at version 2: returns without opening a transaction.
  if (*version == 2) return {};
  if (*version != 1) return detail::check_failure("unknown journal version");
  // The migration goes ahead only when count_active_operations succeeds.
  if (auto none = count_active_operations(journal); !none) return none;
  if (auto begun = run_journal_sql(journal.connection(), "BEGIN IMMEDIATE"); !begun) return begun;
  // Whether migrate_journal_v2 succeeded decides how end_sql_transaction ends the transaction
  // begun just above.
  return end_sql_transaction(journal, migrate_journal_v2(journal.connection()));
}

// Inserts the row with stage and outcome NULL and active 1, in phase 'prepared' when two_step and
// 'applying' otherwise, then logs the planned changes from sequence 0. It runs inside the
// transaction begin_operation opened, so the row and its changes are written in one transaction.
Status insert_operation(ForwardJournal& journal, const Admission& request, const json::Value& context,
                        const std::vector<ForwardChange>& changes, bool two_step) {
  auto admission = encode_admission(request);
  if (!admission) return std::unexpected(std::move(admission.error()));
  auto context_bytes = encode_context(context);
  if (!context_bytes) return std::unexpected(std::move(context_bytes.error()));
  auto inserted = detail::execute_bound(
      journal.connection(), "INSERT INTO operations VALUES (?1,?2,?3,?4,NULL,?5,1,NULL)",
      {detail::SqlValue::text(request.operation_id), detail::SqlValue::text(request.plan_digest),
       detail::SqlValue::blob(*admission), detail::SqlValue::blob(*context_bytes),
       detail::SqlValue::text(two_step ? "prepared" : "applying")});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  for (const ForwardChange& change : changes) hold_recorded_parents(journal, change.before.parents);
  return insert_changes(journal.connection(), request.operation_id, 0, changes);
}

// Appends the final changes after the `count` changes already logged, so sequences stay dense from
// 0 as load_changes requires: with 3 logged and 2 final changes, the new rows take sequences 3 and
// 4. The same transaction then moves the row to 'finishing' with its outcome.
Status insert_final_changes(ForwardJournal& journal, const std::string& operation_id, std::int64_t count,
                            const FinalChanges& final_changes, const ForwardOutcome& outcome) {
  if (count < 0) return detail::check_failure("negative change count");
  const std::vector<ForwardChange> changes(final_changes.begin(), final_changes.end());
  for (const ForwardChange& change : changes) hold_recorded_parents(journal, change.before.parents);
  if (auto inserted = insert_changes(journal.connection(), operation_id, count, changes); !inserted) return inserted;
  auto outcome_bytes = encode_context(outcome);
  if (!outcome_bytes) return std::unexpected(std::move(outcome_bytes.error()));
  // The phase='applying' filter keeps a row that has already left that phase from being moved
  // again.
  return detail::execute_one_row(journal.connection(),
                                 "UPDATE operations SET phase='finishing',outcome=?1 WHERE id=?2 AND phase='applying'",
                                 {detail::SqlValue::blob(*outcome_bytes), detail::SqlValue::text(operation_id)});
}

// Turns an existing row into a completed cancel: active cleared, context set to a fixed literal,
// outcome set to the cancel outcome. The WHERE clause repeats the checks cancel_forward_operation
// made, matching digest, prepared or unstaged applying, still active, so a row that moved on
// meanwhile is not updated. The logged changes are then deleted in the same transaction.
Status cancel_rows(ForwardJournal& journal, const Admission& request, const ForwardOutcome& cancel_outcome) {
  auto outcome_bytes = encode_context(cancel_outcome);
  if (!outcome_bytes) return std::unexpected(std::move(outcome_bytes.error()));
  auto updated = detail::execute_one_row(
      journal.connection(),
      "UPDATE operations SET phase='completed',active=NULL,context=x'7b7d',outcome=?1 WHERE id=?2 AND digest=?3 AND "
      "(phase='prepared' OR (phase='applying' AND stage IS NULL)) AND active=1",
      {detail::SqlValue::blob(*outcome_bytes), detail::SqlValue::text(request.operation_id),
       detail::SqlValue::text(request.plan_digest)});
  if (!updated) return updated;
  auto deleted = detail::execute_bound(journal.connection(), "DELETE FROM changes WHERE operation=?1",
                                       {detail::SqlValue::text(request.operation_id)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

// Records a cancel for an id with no row: it goes straight in as 'completed' with active NULL and
// the cancel outcome, so a later prepare of that id is classified as cancelled and returns this
// outcome without admitting anything.
Status insert_cancelled(ForwardJournal& journal, const Admission& request, const ForwardOutcome& cancel_outcome) {
  auto admission = encode_admission(request);
  if (!admission) return std::unexpected(std::move(admission.error()));
  auto outcome_bytes = encode_context(cancel_outcome);
  if (!outcome_bytes) return std::unexpected(std::move(outcome_bytes.error()));
  auto inserted = detail::execute_bound(
      journal.connection(), "INSERT INTO operations VALUES (?1,?2,?3,x'7b7d',NULL,'completed',NULL,?4)",
      {detail::SqlValue::text(request.operation_id), detail::SqlValue::text(request.plan_digest),
       detail::SqlValue::blob(*admission), detail::SqlValue::blob(*outcome_bytes)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Of an applying operation only one whose transaction was never written may
// be cancelled: nothing of it can have reached the target.
Status require_nothing_staged(ForwardJournal& journal) {
  auto record = load_journal_record(journal);
  if (!record) return std::unexpected(std::move(record.error()));
  // A journal record of any operation blocks this check.
  if (*record) return detail::check_failure("journal.json is present");
  // Looked up without following links, so a symbolic link named like the transaction directory
  // also counts as present.
  auto found = os::stat_at(journal.companion(), std::string(kTransactionDirectory), os::Follow::no);
  if (found) return detail::check_failure("a transaction entry is present");
  // Only ENOENT counts as absent; any other stat error is reported instead of being taken as
  // absence.
  if (found.error() != ENOENT) return detail::io_failure(found.error());
  return {};
}

// Writes the cancel in one transaction, rolled back on any failure. The store
// must still be the one the journal opened: a replaced records.lock or
// database is refused as such before the transaction begins, not met as a
// failed statement inside it.
template <typename Rows>
Status record_cancel(ForwardJournal& journal, Rows write_rows) {
  if (auto guard = store::verify_store_guard(journal.store()); !guard) return guard;
  if (auto begun = run_journal_sql(journal.connection(), "BEGIN IMMEDIATE"); !begun) return begun;
  // write_rows runs after BEGIN IMMEDIATE, so its statements belong to the transaction
  // end_sql_transaction ends.
  return end_sql_transaction(journal, write_rows());
}

// A run stopped between making `transaction` and recording it as the stage
// leaves it empty and unrecorded. Once that operation is cancelled an empty
// `transaction` beside no journal.json holds nothing of anyone's and goes;
// anything else there is left for recover-operation, which names it.
Status remove_unrecorded_transaction(ForwardJournal& journal) {
  const std::string name(kTransactionDirectory);
  auto opened = os::open_directory(journal.companion(), name, os::DirectoryHandle::readable, os::Follow::no);
  if (!opened) {
    // ENOENT, ENOTDIR and ELOOP all mean there is no directory here to remove, and return success;
    // other open errors are reported.
    if (opened.error() == ENOENT || opened.error() == ENOTDIR || opened.error() == ELOOP) return {};
    return detail::io_failure(opened.error());
  }
  // A listing limited to 0 entries fails when the directory holds anything, and then the entry is
  // left in place and no error is returned.
  if (!os::list_directory_at_most(opened->get(), 0)) return {};
  // Checked after the listing: if a journal.json now exists the empty directory is kept.
  auto record = load_journal_record(journal);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) return {};
  // The directory handle is released before its entry is unlinked.
  opened->reset();
  if (auto removed = os::unlink_at(journal.companion(), name, true); !removed) return detail::io_failure(removed.error());
  // Syncing the containing directory makes the removal durable before the cancel is answered.
  return sync_journal_directory(journal.companion());
}

// After the cancel is recorded: the row must be there, what is left of the
// operation's transaction goes, and the target must still be the one the
// journal opened before the cancel is answered.
Result<ForwardOutcome> finish_cancel(ForwardJournal& journal, const Admission& request,
                                     const ForwardOutcome& cancel_outcome) {
  // Reloaded rather than reused so the committed row, including its stage, decides the cleanup.
  auto reloaded = load_operation(journal, request);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded) return detail::check_failure("the cancelled operation is not recorded");
  if (auto cleared = clear_forward_transaction(journal, **reloaded); !cleared) return std::unexpected(cleared.error());
  // Only a row with no recorded stage can have left an unrecorded `transaction` behind.
  if (!(*reloaded)->stage) {
    if (auto removed = remove_unrecorded_transaction(journal); !removed) return std::unexpected(removed.error());
  }
  // Verified last, so the cancel is answered only while the target is still the journal's after
  // the cleanup.
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(std::move(verified.error()));
  return cancel_outcome;
}

}  // namespace

// Cancels by operation id and plan digest and answers with the cancel outcome. An unknown id is
// recorded as cancelled outright. A completed row answers only if its outcome already is this
// cancel. Otherwise only a prepared row or an applying row with no stage may be withdrawn, and
// anything further along is refused.
Result<ForwardOutcome> cancel_forward_operation(ForwardJournal& journal, const Admission& request) {
  if (auto valid = validate_admission(request); !valid) return std::unexpected(std::move(valid.error()));
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(std::move(verified.error()));
  const ForwardOutcome cancel_outcome = build_cancel_outcome(request);
  auto row = load_operation(journal, request);
  if (!row) return std::unexpected(std::move(row.error()));
  // No row: a cancel is recorded anyway, so a later prepare of this id answers cancelled instead
  // of admitting it.
  if (!*row) {
    if (auto recorded = record_cancel(journal, [&] { return insert_cancelled(journal, request, cancel_outcome); });
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return finish_cancel(journal, request, cancel_outcome);
  }
  OperationRow& loaded = **row;
  if (loaded.phase == "completed") {
    // The outcome is present because load_operation refuses a completed row without one. A real
    // completion is refused; a repeated cancel clears leftover transaction state and answers
    // again.
    if (!same_json_value(*loaded.outcome, cancel_outcome)) return detail::check_failure("the operation was completed");
    if (auto cleared = clear_forward_transaction(journal, loaded); !cleared) return std::unexpected(cleared.error());
    return cancel_outcome;
  }
  // A prepared operation has touched no covered file: it is withdrawn
  // whatever those files hold now, and they are left as they are.
  if (loaded.phase == "applying" && !loaded.stage) {
    if (auto nothing = require_nothing_staged(journal); !nothing) return std::unexpected(std::move(nothing.error()));
    if (auto untouched = verify_change_preconditions(journal, request.operation_id); !untouched) {
      return std::unexpected(std::move(untouched.error()));
    }
  } else if (loaded.phase != "prepared") {
    return detail::check_failure("the operation's effects have started");
  }
  if (auto recorded = record_cancel(journal, [&] { return cancel_rows(journal, request, cancel_outcome); });
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return finish_cancel(journal, request, cancel_outcome);
}

// Compares JSON structurally: arrays element by element in order, objects by key whatever the
// member order, other values with ==. Object sizes are compared first, so with unique keys every
// member of a being found equal in b means both hold the same keys; {"a":1,"b":2} equals
// {"b":2,"a":1} but not {"a":1}.
bool same_json_value(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const json::Array& x = a.as_array();
    const json::Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_json_value(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const json::Object& x = a.as_object();
    const json::Object& y = b.as_object();
    if (x.size() != y.size()) return false;
    return std::ranges::all_of(x.members(), [&](const json::Member& member) {
      const json::Value* other = y.find(member.key);
      return other != nullptr && same_json_value(member.value, *other);
    });
  }
  return a == b;
}

// The two answers differ only in the `state` field build_outcome writes.
ForwardOutcome build_prepared_outcome(const Admission& request) { return build_outcome(request, "prepared"); }
ForwardOutcome build_cancel_outcome(const Admission& request) { return build_outcome(request, "cancelled"); }

// The target is verified before each observation so the path is read beneath the directory the
// journal opened.
Result<FileObservation> observe_target_path(const ForwardJournal& journal, std::string_view path) {
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(std::move(verified.error()));
  return observe_path(journal.target(), path);
}

// Maps the recorded phase to a RecordedOperation; prepared and applying rows carry their context
// so a caller can resume, completed ones their outcome. A completed row counts as cancelled
// exactly when its stored outcome equals the cancel outcome this request would build, and its
// leftover transaction state is cleared first, as the completed branch of cancel_forward_operation
// does.
Result<Classification> classify_operation(ForwardJournal& journal, const Admission& request) {
  if (auto valid = validate_admission(request); !valid) return std::unexpected(std::move(valid.error()));
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(std::move(verified.error()));
  auto row = load_operation(journal, request);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Classification{};
  OperationRow& loaded = **row;
  if (loaded.phase == "prepared") return Classification{RecordedOperation::prepared, std::move(loaded.context), {}};
  if (loaded.phase == "applying") return Classification{RecordedOperation::applying, std::move(loaded.context), {}};
  if (loaded.phase == "finishing") return Classification{RecordedOperation::finishing, {}, {}};
  // A phase outside the four known ones is refused.
  if (loaded.phase != "completed") return detail::check_failure("unknown phase");
  if (auto cleared = clear_forward_transaction(journal, loaded); !cleared) return std::unexpected(std::move(cleared.error()));
  const bool cancelled = same_json_value(*loaded.outcome, build_cancel_outcome(request));
  return Classification{cancelled ? RecordedOperation::cancelled : RecordedOperation::completed, {},
                        std::move(loaded.outcome)};
}

// Prepares a two-step operation so that repeating it is harmless: a new request is admitted with
// two_step true and then continued, a prepared one resumes at writing its transaction, completed
// or cancelled ones return the recorded outcome, and applying or finishing ones are refused.
Result<ForwardOutcome> prepare_operation(ForwardJournal& journal, const Admission& request, const json::Value& context,
                                         const std::vector<ForwardChange>& changes) {
  auto classified = classify_operation(journal, request);
  if (!classified) return std::unexpected(std::move(classified.error()));
  switch (classified->recorded) {
    case RecordedOperation::none:
      if (auto admitted = admit_forward_operation(journal, request, context, changes, true); !admitted) {
        return std::unexpected(std::move(admitted.error()));
      }
      return continue_prepared_operation(journal, request);
    case RecordedOperation::prepared: return continue_prepared_operation(journal, request);
    case RecordedOperation::completed:
    case RecordedOperation::cancelled: return std::move(*classified->outcome);
    case RecordedOperation::applying:
    case RecordedOperation::finishing: break;
  }
  return detail::check_failure("the operation is already being applied");
}

// Checks, in order: the admission, the change list bounds, the target identity, that nothing is
// staged on the target, and that each planned path is still in its before state; only then is the
// row inserted.
Status admit_forward_operation(ForwardJournal& journal, const Admission& request, const json::Value& context,
                               const std::vector<ForwardChange>& changes, bool two_step) {
  if (auto valid = validate_admission(request); !valid) return valid;
  if (auto checked = check_change_list(changes); !checked) return checked;
  if (auto verified = verify_target_identity(journal); !verified) return verified;
  if (auto clear = require_nothing_staged(journal); !clear) return clear;
  if (auto planned = require_paths_as_planned(journal, changes); !planned) return planned;
  return begin_operation(journal, request, context, changes, two_step);
}

Status begin_operation(ForwardJournal& journal, const Admission& request, const json::Value& context,
                       const std::vector<ForwardChange>& changes, bool two_step) {
  // Called before the migration and again by ensure_version_2 itself, so neither step runs while
  // an operation is active.
  if (auto none = count_active_operations(journal); !none) return none;
  // Only a two-step admission needs version 2, since only it writes the phase 'prepared'.
  if (two_step) {
    if (auto migrated = ensure_version_2(journal); !migrated) return migrated;
  }
  // The store guard is checked again right before the insert's transaction begins.
  if (auto guard = store::verify_store_guard(journal.store()); !guard) return guard;
  if (auto begun = run_journal_sql(journal.connection(), "BEGIN IMMEDIATE"); !begun) return begun;
  return end_sql_transaction(journal, insert_operation(journal, request, context, changes, two_step));
}

// Continues only a row in phase 'prepared' whose change preconditions still hold. The transaction
// directory handle from write_transaction must hold nothing, because a prepared operation has
// staged no content yet; the answer is the prepared outcome after the target is verified once
// more.
Result<ForwardOutcome> continue_prepared_operation(ForwardJournal& journal, const Admission& request) {
  auto row = load_in_phase(journal, request, "prepared");
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto untouched = verify_change_preconditions(journal, request.operation_id); !untouched) {
    return std::unexpected(std::move(untouched.error()));
  }
  auto transaction = write_transaction(journal, *row);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto listed = os::list_directory_at_most(transaction->get(), 0);
  // A listing limited to 0 entries fails as soon as one entry exists.
  if (!listed) return detail::check_failure("the transaction directory of a prepared operation is not empty");
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(std::move(verified.error()));
  return build_prepared_outcome(request);
}

// Runs every check of continue_prepared_operation, then moves the row from 'prepared' to
// 'applying' in a single statement. The WHERE clause needs a recorded stage and an active row, so
// a row whose transaction was never recorded is not moved.
Status mark_operation_applying(ForwardJournal& journal, const Admission& request) {
  if (auto prepared = continue_prepared_operation(journal, request); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  if (auto guard = store::verify_store_guard(journal.store()); !guard) return guard;
  return detail::execute_one_row(
      journal.connection(),
      "UPDATE operations SET phase='applying' WHERE id=?1 AND phase='prepared' AND stage IS NOT NULL AND active=1",
      {detail::SqlValue::text(request.operation_id)});
}

// Before the row moves to 'finishing', every logged change must be applied on the target, and each
// final change must name a path not already logged that is still in its recorded before state.
Status finish_forward_operation(ForwardJournal& journal, const Admission& request, const FinalChanges& final_changes,
                                const ForwardOutcome& outcome) {
  auto row = load_in_phase(journal, request, "applying");
  if (!row) return std::unexpected(std::move(row.error()));
  auto changes = load_changes(journal, request.operation_id);
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (auto applied = verify_changes_applied(journal, request.operation_id, *changes, changes->size()); !applied) {
    return applied;
  }
  for (const ForwardChange& final_change : final_changes) {
    // Linear scan of the logged changes for each final change.
    const bool logged = std::ranges::any_of(*changes, [&](const ForwardChange& c) { return c.path == final_change.path; });
    if (logged) return detail::check_failure("a final change names a logged path");
    auto observed = observe_target_path(journal, final_change.path);
    if (!observed) return std::unexpected(std::move(observed.error()));
    if (!same_observation(observed->observation, final_change.before)) {
      return detail::check_failure("a final change's path is not in its before state");
    }
  }
  return mark_operation_finishing(journal, request.operation_id, final_changes, outcome);
}

// Counts the logged changes so the final ones continue the sequence, then inserts them and updates
// the phase inside one BEGIN IMMEDIATE transaction.
Status mark_operation_finishing(ForwardJournal& journal, const std::string& operation_id,
                                const FinalChanges& final_changes, const ForwardOutcome& outcome) {
  std::optional<std::int64_t> count;
  {
    // Finished before the transaction opens.
    auto statement = detail::prepare_bound(journal.connection(), "SELECT count(*) FROM changes WHERE operation=?1",
                                           {detail::SqlValue::text(operation_id)});
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return detail::sql_failure(std::move(row.error()));
    if (*row) count = statement->column_integer(0);
  }
  // A count is missing when the query produced no row or column_integer gave no value; either is
  // refused before any transaction opens.
  if (!count) return detail::check_failure("no change count");
  if (auto begun = run_journal_sql(journal.connection(), "BEGIN IMMEDIATE"); !begun) return begun;
  return end_sql_transaction(journal, insert_final_changes(journal, operation_id, *count, final_changes, outcome));
}

}  // namespace vss::forward
