/*
 * Sets up one operation's staging (transaction) directory and journal.json in the journal's
 * companion directory. write_transaction drives the steps. It first checks the target identity. It
 * then requires any existing journal.json to equal the record built from the admission, or, when
 * there is none, that nothing was applied. Next it opens or makes the transaction directory. If
 * the operations row has a stage, the directory's identity must match it; if not, the directory
 * must be empty and its identity is recorded as the stage. Last, a missing journal.json is written
 * through apply_change under the guard name. read_journal_record accepts only bytes that rebuild
 * to the same JSON.
 */
#include "setup_core/forward/transaction_directory.hpp"

#include <cerrno>

#include "forward/journal_failure.hpp"
#include "forward/journal_sql.hpp"
#include "setup_core/forward/apply_close.hpp"
#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"

namespace vss::forward {
namespace {

// The staging directory must hold nothing: an entry is another run's
// leftover that this operation cannot vouch for.
Status require_empty(int directory) {
  // With a limit of zero, success means no entries. E2BIG is read as at least one entry being
  // present.
  auto listed = os::list_directory_at_most(directory, 0);
  if (listed) return {};
  if (listed.error() == E2BIG) return detail::check_failure("the transaction directory is not empty");
  return detail::io_failure(listed.error());
}

// Never follows a link at the directory's name. Only ENOENT, with no stage recorded yet, leads to
// creating the directory.
Result<os::UniqueFd> open_or_make_transaction(ForwardJournal& journal, const OperationRow& row) {
  const std::string name(kTransactionDirectory);
  auto opened = os::open_directory(journal.companion(), name, os::DirectoryHandle::path_only, os::Follow::no);
  if (opened) return std::move(*opened);
  // Made once per operation: a stage that names a vanished directory is
  // never answered with a new one.
  if (opened.error() != ENOENT || row.stage) return detail::io_failure(opened.error());
  if (auto made = os::make_directory_at(journal.companion(), name, 0777); !made) return detail::io_failure(made.error());
  if (auto synced = sync_journal_directory(journal.companion()); !synced) return std::unexpected(std::move(synced.error()));
  // After creating it, the directory is reopened with the same path-only, no-follow open as the
  // first try.
  auto again = os::open_directory(journal.companion(), name, os::DirectoryHandle::path_only, os::Follow::no);
  if (!again) return detail::io_failure(again.error());
  return std::move(*again);
}

// Writes journal.json as canonical JSON with mode 0600, under the guard name, through the
// transaction handle. The target identity is checked again once it is written.
Status write_journal_record(ForwardJournal& journal, int transaction, const Journal& expected) {
  auto object = build_journal_json(expected);
  if (!object) return std::unexpected(std::move(object.error()));
  auto bytes = json::canonical_json(json::Value(std::move(*object)));
  if (!bytes) return detail::check_failure("cannot encode journal.json");
  const std::string file(kJournalFileName);
  auto observed = observe_path(journal.companion(), file);
  if (!observed) return std::unexpected(std::move(observed.error()));
  // journal.json was absent when the caller loaded it, so a file seen now is refused rather than
  // replaced.
  if (observed->observation.file) return detail::check_failure("journal.json appeared");
  auto content = new_file_content(std::move(*bytes), 0600);
  if (!content) return std::unexpected(std::move(content.error()));
  // The observation taken just above travels with the new content in the change handed to
  // apply_change.
  const ForwardChange change{file, std::move(observed->observation), std::move(*content)};
  if (auto applied = apply_change(journal.companion(), transaction, std::string(kJournalGuardName), change); !applied) {
    return applied;
  }
  return verify_target_identity(journal);
}

}  // namespace

// Only these five admission fields are copied; every other Journal field keeps its default.
Journal forward_journal_record(const Admission& admission) {
  Journal record;
  record.operation_id = admission.operation_id;
  record.operation = admission.operation;
  record.plan_digest = admission.plan_digest;
  record.target_precondition_digest = admission.target_precondition_digest;
  record.target_scope = admission.target_scope;
  return record;
}

Result<json::Object> build_journal_json(const Journal& record) {
  // Every text must be valid UTF-8 before the object is built.
  if (!journal_texts_are_utf8(record)) return detail::check_failure("a text of journal.json is not UTF-8");
  return journal_object(record);
}

// Returns an empty optional when journal.json has no bytes. The target identity is verified before
// anything is read.
Result<std::optional<Journal>> load_journal_record(const ForwardJournal& journal) {
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(std::move(verified.error()));
  auto observed = observe_path(journal.companion(), kJournalFileName);
  if (!observed) return std::unexpected(std::move(observed.error()));
  if (!observed->bytes) return std::optional<Journal>();
  auto record = read_journal_record(*observed->bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<Journal>(std::move(*record));
}

Result<Journal> read_journal_record(std::string_view bytes) {
  // The size is bounded before any parsing is done.
  if (bytes.size() > kMaxJournalBytes) return detail::check_failure("journal.json exceeds 64 KiB");
  // The bytes are parsed twice: once as a generic value for the comparison below, and once into a
  // typed Journal.
  auto parsed = json::parse_json(bytes);
  if (!parsed) return detail::check_failure("journal.json: " + parsed.error().display());
  auto record = parse_journal(bytes);
  if (!record) return detail::check_failure("journal.json: " + record.error().display());
  if (record->schema_version != kJournalSchemaVersion) return detail::check_failure("journal.json of another schema");
  // Only the writer's exact members: the plain reader would pass over an
  // extra member or a missing backup_ref, which the forward path must not.
  auto rebuilt = build_journal_json(*record);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  // The rebuilt object must equal what was parsed. This rejects extra members and omitted ones
  // that parse_journal alone would accept.
  if (!same_json_value(json::Value(std::move(*rebuilt)), *parsed)) {
    return detail::check_failure("journal.json is not in the writer's form");
  }
  return std::move(*record);
}

// Builds the same journal.json content that write_transaction would write for this row's
// admission. It passes that content and the guard name to clear_staging_remains.
Status clear_guard_remains(int transaction, const OperationRow& row) {
  auto object = build_journal_json(forward_journal_record(row.admission));
  if (!object) return std::unexpected(std::move(object.error()));
  auto bytes = json::canonical_json(json::Value(std::move(*object)));
  if (!bytes) return detail::check_failure("cannot encode journal.json");
  auto content = new_file_content(std::move(*bytes), 0600);
  if (!content) return std::unexpected(std::move(content.error()));
  return clear_staging_remains(transaction, std::string(kJournalGuardName), *content);
}

// The store guard is checked first. The stage is stored as the encoded identity text in a blob.
Status record_stage(ForwardJournal& journal, std::string_view operation_id, const IdentityPair& pair) {
  if (auto guard = store::verify_store_guard(journal.store()); !guard) return guard;
  const std::string text = encode_identity_pair(pair);
  journal.held_stage() = pair;
  // The UPDATE matches only a row whose stage is still NULL and whose phase is prepared or
  // applying, so an existing stage is never overwritten.
  return detail::execute_one_row(
      journal.connection(),
      "UPDATE operations SET stage=?1 WHERE id=?2 AND stage IS NULL AND phase IN ('prepared','applying')",
      {detail::SqlValue::blob(text), detail::SqlValue::text(operation_id)});
}

Result<os::UniqueFd> write_transaction(ForwardJournal& journal, const OperationRow& row) {
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(std::move(verified.error()));
  const Journal expected = forward_journal_record(row.admission);
  auto present = load_journal_record(journal);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) {
    // An existing journal.json must be byte-for-field equal to the one this row's admission would
    // produce.
    if (**present != expected) return detail::check_failure("journal.json holds another operation's record");
  } else if (auto untouched = verify_nothing_applied(journal, row.admission.operation_id); !untouched) {
    // Without journal.json nothing may have been applied yet.
    return std::unexpected(std::move(untouched.error()));
  }
  auto transaction = open_or_make_transaction(journal, row);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto identity = read_journal_dir_identity(transaction->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  // A recorded stage pins the directory. If the same name now leads to another directory, it is
  // refused rather than adopted.
  if (row.stage) {
    if (*row.stage != *identity) return detail::check_failure("the transaction directory is not the recorded stage");
  } else {
    // A new stage must start empty before its identity is committed to the operations row.
    if (auto empty = require_empty(transaction->get()); !empty) return std::unexpected(std::move(empty.error()));
    if (auto staged = record_stage(journal, row.admission.operation_id, *identity); !staged) {
      return std::unexpected(std::move(staged.error()));
    }
  }
  // When journal.json was already present and matched, it is not written again.
  if (*present) return std::move(*transaction);
  if (auto written = write_journal_record(journal, transaction->get(), expected); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*transaction);
}

}  // namespace vss::forward
