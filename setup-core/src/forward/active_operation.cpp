/*
 * Finds the one operation a forward journal marks active, if there is one. read_active_operation
 * opens the journal directory without following links and opens its database. It refuses when a
 * rollback journal shows an interrupted write, checks the header and schema against the ones this
 * build writes, selects the active row, and finally confirms the store guard still holds. Absence
 * at each stage yields an empty optional: no directory, no database, a fresh empty database, or no
 * active row. Anything unreadable or unexpected is reported as recovery_required.
 */
#include "setup_core/forward/active_operation.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/operation_records.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/store/connection.hpp"
#include "setup_core/store/held_store.hpp"

namespace vss::forward {
namespace {

// Every failure in this file passes through here, so each one is reported as recovery_required.
std::unexpected<RuntimeError> unreadable_journal(std::string why) {
  return runtime_error(RuntimeErrorKind::recovery_required, std::move(why));
}

std::unexpected<RuntimeError> unreadable_journal(std::string why, const store::StoreFault& fault) {
  return unreadable_journal(std::move(why) + " (" + fault.description + ")");
}

// Counts the rows of the schema, at most five.
Result<std::size_t> count_schema_rows(store::StoreConnection& connection) {
  // The inner LIMIT stops the scan after five rows, so the count lies between 0 and 5; the caller
  // only asks whether it is zero.
  auto count = store::query_integer(connection, "SELECT count(*) FROM (SELECT 1 FROM sqlite_schema LIMIT 5)");
  if (!count) return unreadable_journal("its schema cannot be read", count.error());
  // count(*) cannot be negative, but a negative value is refused rather than cast to a huge
  // size_t.
  if (*count < 0) return unreadable_journal("its schema cannot be read");
  return static_cast<std::size_t>(*count);
}

// Only a journal of a version this build writes is read; anything else may
// hold rows this reader would misread. A database with no header and no
// schema is one the writer would take as new: it holds nothing (false).
Result<bool> check_journal_schema(store::StoreConnection& connection) {
  auto application_id = store::query_integer(connection, "PRAGMA application_id");
  if (!application_id) return unreadable_journal("its header cannot be read", application_id.error());
  auto version = store::query_integer(connection, "PRAGMA user_version");
  if (!version) return unreadable_journal("its header cannot be read", version.error());
  // A zero id and a zero version are how a never-written database looks, but only an empty schema
  // proves it. A zero header over existing tables falls through to the id check and is refused.
  if (*application_id == 0 && *version == 0) {
    auto rows = count_schema_rows(connection);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (*rows == 0) return false;
  }
  // Only versions 1 and 2 are read. For example, a matching application_id with user_version 3 is
  // refused here.
  if (*application_id != kForwardJournalApplicationId || (*version != 1 && *version != 2)) {
    return unreadable_journal("it is not a forward journal of a version this build writes");
  }
  const auto expected = forward_journal_schema(*version);
  // Rows come sorted by name and are compared in turn with the expected list, so that list must be
  // in name order.
  auto statement = store::Statement::prepare(connection, "SELECT sql FROM sqlite_schema ORDER BY name LIMIT 5");
  if (!statement) return unreadable_journal("its schema cannot be read", statement.error());
  std::size_t rows = 0;
  for (;;) {
    auto row = statement->step();
    if (!row) return unreadable_journal("its schema cannot be read", row.error());
    if (!*row) break;
    const auto sql = statement->column_text(0);
    // Checked before indexing into expected. A row beyond the expected count, a NULL sql value
    // (SQLite stores NULL for automatic indexes) or different text each refuse.
    if (rows >= expected.size() || !sql || *sql != expected[rows]) {
      return unreadable_journal("its schema is not the one this build writes");
    }
    ++rows;
  }
  // Catches a schema that lacks some of the expected entries.
  if (rows != expected.size()) return unreadable_journal("its schema is not the one this build writes");
  return true;
}

Result<std::optional<ActiveOperation>> select_active_row(store::StoreConnection& connection) {
  // The connection's length limit bounds what one column can hold; the
  // decoder refuses more than a stored record may be.
  auto statement =
      store::Statement::prepare(connection, "SELECT admission,phase FROM operations WHERE active=1 LIMIT 2");
  if (!statement) return unreadable_journal("its operations cannot be read", statement.error());
  // LIMIT 2 is enough to tell one active row from several; the second step below looks for
  // another.
  auto row = statement->step();
  if (!row) return unreadable_journal("its operations cannot be read", row.error());
  if (!*row) return std::optional<ActiveOperation>();
  const auto admission_bytes = statement->column_blob(0);
  const auto phase = statement->column_text(1);
  if (!admission_bytes || !phase) {
    return unreadable_journal("its active operation is not a row this build writes");
  }
  auto admission = decode_admission(*admission_bytes);
  // Only the in-progress phases are accepted; a row marked active with any other phase is refused.
  if (!admission || !validate_admission(*admission) ||
      (*phase != "prepared" && *phase != "applying" && *phase != "finishing")) {
    return unreadable_journal("its active operation is not a row this build writes");
  }
  auto second = statement->step();
  if (!second) return unreadable_journal("its operations cannot be read", second.error());
  // More than one active row leaves no single operation to resume, so the journal is refused.
  if (*second) return unreadable_journal("it records more than one active operation");
  return std::optional<ActiveOperation>(ActiveOperation{.admission = std::move(*admission), .phase = *phase});
}

}  // namespace

Result<std::optional<ActiveOperation>> read_active_operation(int state_directory) {
  const std::string name(kForwardStoreDirectory);
  auto forward = os::open_directory(state_directory, name, os::DirectoryHandle::path_only, os::Follow::no);
  if (!forward) {
    // ENOENT is the only open error taken as nothing active; every other errno refuses.
    if (forward.error() == ENOENT) return std::optional<ActiveOperation>();
    return unreadable_journal("its directory cannot be opened: " + describe_os_error(forward.error()));
  }
  auto database = store::stat_held_entry(forward->get(), std::string(store::kRecordsDatabase));
  if (!database) return unreadable_journal("its database is not a plain file", database.error());
  // A missing database file also means nothing is active.
  if (!*database) return std::optional<ActiveOperation>();
  auto rollback = store::stat_held_entry(forward->get(), std::string(store::kRecordsJournal));
  if (!rollback) return unreadable_journal("its rollback journal is not a plain file", rollback.error());
  // Only the next writer rolls an interrupted write back; until then the
  // database may hold half of it.
  if (*rollback) return unreadable_journal("it was left in the middle of a write");
  auto held = store::open_held_store(state_directory, name, std::move(*forward), false);
  if (!held) return unreadable_journal(held.error().message);
  auto connection = store::open_configured_connection(**held, store::StoreUser::forward_journal, false);
  if (!connection) return unreadable_journal("its database cannot be opened", connection.error());
  auto schema = check_journal_schema(*connection);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // The schema check returns false only for a fresh, empty database, which holds no operation.
  if (!*schema) return std::optional<ActiveOperation>();
  auto active = select_active_row(*connection);
  // Errors from select_active_row already carry their reason and pass through unchanged.
  if (!active) return active;
  // The guard is checked after the read, so a store swapped out during reading is refused instead
  // of returning its row.
  if (auto guard = store::verify_store_guard(**held); !guard) {
    return unreadable_journal("it was replaced while it was read");
  }
  return active;
}

}  // namespace vss::forward
