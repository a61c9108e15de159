/*
 * Reads and changes operation rows in a prefix's software store; each row holds an id, a digest,
 * an active value, an intent blob and an outcome blob. load_software_operation accepts a row in
 * two states only: active exactly 1 with no outcome (in progress), or an outcome with active
 * anything but 1 (finished). finish_software_operation moves a row from the first state to the
 * second, and withdraw_software_operation deletes a row still in the first state. The pending-work
 * queries combine the active row with any non-receipt record left in the records table, and call
 * verify_guard after reading.
 */
#include "setup_core/software/store/software_operations.hpp"

#include <array>
#include <vector>

#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

// The raw row. active and outcome are empty when their columns are NULL.
struct OperationRow {
  std::string digest;
  std::optional<std::int64_t> active;
  std::string intent;
  std::optional<std::string> outcome;
};

// The row's columns by their storage class; a wrong class is the store error.
Result<std::optional<OperationRow>> select_operation(SoftwareStore& store, const OperationRef& ref) {
  // Looks the row up by id only; the caller compares the digest afterwards.
  auto statement =
      store::Statement::prepare(store.connection(), "SELECT digest,active,intent,outcome FROM operations WHERE id=?1");
  if (!statement) return store_error(std::move(statement.error()));
  if (auto b = statement->bind_text(1, ref.id); !b) return store_error(std::move(b.error()));
  auto row = statement->step();
  if (!row) return store_error(std::move(row.error()));
  // No row for the id gives an empty optional, not an error.
  if (!*row) return std::optional<OperationRow>();
  OperationRow found;
  auto digest = statement->column_text(0);
  auto intent = statement->column_blob(2);
  if (!digest || !intent) return store_error();
  found.digest = std::move(*digest);
  found.intent = std::move(*intent);
  if (!statement->column_is_null(1)) {
    found.active = statement->column_integer(1);
    if (!found.active) return store_error();
  }
  if (!statement->column_is_null(3)) {
    found.outcome = statement->column_blob(3);
    if (!found.outcome) return store_error();
  }
  return std::optional<OperationRow>(std::move(found));
}

// Two empty references count as the same; one empty and one set do not.
bool same_active(const std::optional<OperationRef>& active, const std::optional<OperationRef>& expected) {
  if (!active || !expected) return !active && !expected;
  return same_operation_ref(*active, *expected);
}

}  // namespace

Result<std::optional<SoftwareOperation>> load_software_operation(int prefix, const OperationRef& ref) {
  // The reference is checked before the store is opened, and a missing store means no such
  // operation.
  if (auto s = check_operation_ref(ref); !s) return std::unexpected(std::move(s.error()));
  auto opened = open_software_store(prefix, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<SoftwareOperation>();
  SoftwareStore& store = **opened;
  auto row = select_operation(store, ref);
  if (!row) return std::unexpected(std::move(row.error()));
  // verify_guard runs after the query and before the row is interpreted. Its failure is returned
  // even when a row was found.
  if (auto s = store.verify_guard(); !s) return std::unexpected(std::move(s.error()));
  if (!*row) return std::optional<SoftwareOperation>();
  const OperationRow& found = **row;
  if (found.digest != ref.digest) return store_error();
  // Both blobs are limited to kOperationPayloadLimit, the same limit that finish applies when
  // writing an outcome.
  if (found.intent.size() > kOperationPayloadLimit) return store_error();
  // Only an active value of exactly 1 counts as active. Traced cases: active 1 with no outcome is
  // in progress; NULL active with an outcome is finished; active 1 with an outcome, or no outcome
  // with active NULL or 0, is a store error.
  const bool active = found.active == std::optional<std::int64_t>(1);
  if (found.outcome) {
    if (found.outcome->size() > kOperationPayloadLimit || active) return store_error();
  } else if (!active) {
    return store_error();
  }
  auto intent = read_intent_record(found.intent);
  if (!intent) return store_error();
  if (auto s = check_intent_record(*intent); !s) return std::unexpected(std::move(s.error()));
  // The intent must bind to the same id and digest that it is stored under.
  if (!same_operation_ref(intent->intent.binding, ref)) return store_error();
  SoftwareOperation operation{std::move(*intent), std::nullopt};
  if (found.outcome) {
    auto outcome = read_outcome(*found.outcome);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // A finished row's outcome must be of a kind that the intent's kind allows.
    if (auto s = check_outcome_kind(operation.intent.intent.kind, *outcome); !s) {
      return std::unexpected(std::move(s.error()));
    }
    operation.outcome = std::move(*outcome);
  }
  return std::optional<SoftwareOperation>(std::move(operation));
}

Status finish_software_operation(int prefix, const OperationRef& ref, const std::optional<RecordKey>& key,
                                 const Outcome& outcome) {
  // Loading applies every rule of load_software_operation, so only an existing, well-formed
  // operation can get this far. An operation that already has an outcome is then a store error.
  auto loaded = load_software_operation(prefix, ref);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return store_error();
  const SoftwareOperation& operation = **loaded;
  if (operation.outcome) return store_error();
  if (auto s = check_outcome_kind(operation.intent.intent.kind, outcome); !s) return s;
  // The outcome is encoded and the key columns computed before the transaction, so a failure in
  // either needs no store write.
  const std::string encoded = write_outcome_json(outcome);
  if (encoded.size() > kOperationPayloadLimit) return store_error();
  std::optional<RecordColumns> columns;
  if (key) {
    auto computed = record_key_columns(*key);
    if (!computed) return std::unexpected(std::move(computed.error()));
    columns = std::move(*computed);
  }

  return in_store_transaction(prefix, [&](SoftwareStore& store) -> Status {
    const std::array update{SqlParam::blob(encoded), SqlParam::text(ref.id), SqlParam::text(ref.digest)};
    // The WHERE clause repeats the in-progress conditions. If the row was finished, withdrawn or
    // replaced after the load, no row changes and the count check fails.
    auto updated = execute_with_params(
        store.connection(),
        "UPDATE operations SET active=NULL,outcome=?1 WHERE id=?2 AND digest=?3 AND active=1 AND outcome IS NULL",
        update);
    if (!updated) return store_error(std::move(updated.error()));
    if (*updated != 1) return store_error();
    if (columns) {
      // Only installation or removal records may be dropped along with the outcome, and only those
      // for the intent's own command; the delete must remove exactly one row.
      const bool pending_kind = key->kind == RecordKind::installation || key->kind == RecordKind::removal;
      if (!pending_kind || columns->command != operation.intent.intent.command) return store_error();
      const std::array remove{SqlParam::text(columns->kind), SqlParam::text(columns->command),
                              SqlParam::text(columns->version)};
      auto deleted = execute_with_params(
          store.connection(), "DELETE FROM records WHERE kind=?1 AND command=?2 AND version=?3", remove);
      if (!deleted) return store_error(std::move(deleted.error()));
      if (*deleted != 1) return store_error();
    }
    // After the update and any deletion, no record other than a receipt may remain in the store,
    // or the whole call fails.
    auto remaining = any_non_receipt_record(store);
    if (!remaining) return store_error(std::move(remaining.error()));
    if (*remaining) return store_error();
    return {};
  });
}

Status withdraw_software_operation(int prefix, const OperationRef& ref) {
  return in_store_transaction(prefix, [&](SoftwareStore& store) -> Status {
    // Withdrawing is refused while any non-receipt record remains. The delete then needs exactly
    // one active, unfinished row with this id and digest.
    auto remaining = any_non_receipt_record(store);
    if (!remaining) return store_error(std::move(remaining.error()));
    if (*remaining) return store_error();
    const std::array row{SqlParam::text(ref.id), SqlParam::text(ref.digest)};
    auto deleted = execute_with_params(
        store.connection(), "DELETE FROM operations WHERE id=?1 AND digest=?2 AND active=1 AND outcome IS NULL", row);
    if (!deleted) return store_error(std::move(deleted.error()));
    if (*deleted != 1) return store_error();
    return {};
  });
}

Result<std::optional<OperationRef>> read_active_operation(SoftwareStore& store) {
  // Only the first row with active 1 is stepped; any further active rows are not read.
  auto statement = store::Statement::prepare(store.connection(), "SELECT id,digest FROM operations WHERE active=1");
  if (!statement) return store_error(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return store_error(std::move(row.error()));
  std::optional<OperationRef> active;
  if (*row) {
    auto id = statement->column_text(0);
    auto digest = statement->column_text(1);
    if (!id || !digest) return store_error();
    active = OperationRef{std::move(*id), std::move(*digest)};
  }
  if (auto s = store.verify_guard(); !s) return std::unexpected(std::move(s.error()));
  // A reference read from the store is checked the same way as a caller's, after the guard check.
  if (active) {
    if (auto s = check_operation_ref(*active); !s) return std::unexpected(std::move(s.error()));
  }
  return active;
}

Status expect_active_operation(int prefix, const std::optional<OperationRef>& expected) {
  // With no store nothing is active, so the call succeeds only when nothing was expected.
  auto opened = open_software_store(prefix, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) {
    if (expected) return store_error();
    return {};
  }
  auto active = read_active_operation(**opened);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!same_active(*active, expected)) return store_error();
  return {};
}

namespace {

// Whether a row but a receipt remains whose key columns are none of `accepted`.
Result<bool> any_record_besides(SoftwareStore& store, const std::vector<RecordColumns>& accepted) {
  // Receipts are left out by the query. Each row is compared with every accepted entry, and the
  // scan stops at the first row whose kind, command and version match none of them.
  auto statement =
      store::Statement::prepare(store.connection(), "SELECT kind,command,version FROM records WHERE kind != 'receipt'");
  if (!statement) return store_error(std::move(statement.error()));
  bool found = false;
  while (!found) {
    auto row = statement->step();
    if (!row) return store_error(std::move(row.error()));
    if (!*row) break;
    auto kind = statement->column_text(0);
    auto command = statement->column_text(1);
    auto version = statement->column_text(2);
    if (!kind || !command || !version) return store_error();
    found = true;
    for (const RecordColumns& columns : accepted) {
      if (columns.kind == *kind && columns.command == *command && columns.version == *version) found = false;
    }
  }
  if (auto s = store.verify_guard(); !s) return std::unexpected(std::move(s.error()));
  return found;
}

}  // namespace

Result<bool> has_pending_work_besides(int prefix, const std::optional<OperationRef>& expected,
                                      std::span<const RecordKey> accepted) {
  // Keys are converted first, so a bad key fails before the store is opened.
  std::vector<RecordColumns> accepted_columns;
  for (const RecordKey& key : accepted) {
    auto columns = record_key_columns(key);
    if (!columns) return std::unexpected(std::move(columns.error()));
    accepted_columns.push_back(std::move(*columns));
  }
  auto opened = open_software_store(prefix, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // With no store, the only pending work is an expected operation that is missing: an expected
  // reference gives true, and none gives false.
  if (!*opened) return expected.has_value();
  SoftwareStore& store = **opened;
  auto remaining = any_record_besides(store, accepted_columns);
  if (!remaining) return std::unexpected(std::move(remaining.error()));
  // A leftover record counts as pending whatever the active operation is. Otherwise the answer is
  // whether the active operation differs from the expected one; for example, expecting none while
  // one is active gives true.
  if (*remaining) return true;
  auto active = read_active_operation(store);
  if (!active) return std::unexpected(std::move(active.error()));
  return !same_active(*active, expected);
}

// Like has_pending_work_besides, except that every non-receipt record counts as pending. The guard
// is checked before the record result is used.
Result<bool> has_pending_work(int prefix, const std::optional<OperationRef>& expected) {
  auto opened = open_software_store(prefix, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return expected.has_value();
  SoftwareStore& store = **opened;
  auto remaining = any_non_receipt_record(store);
  if (!remaining) return store_error(std::move(remaining.error()));
  if (auto s = store.verify_guard(); !s) return std::unexpected(std::move(s.error()));
  if (*remaining) return true;
  auto active = read_active_operation(store);
  if (!active) return std::unexpected(std::move(active.error()));
  return !same_active(*active, expected);
}

}  // namespace vss::software
