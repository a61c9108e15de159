#include "setup_core/store/connection.hpp"

#include <sqlite3.h>

#include <array>
#include <utility>

#include "setup_core/os/error_cause.hpp"
#include "setup_core/store/records_vfs.hpp"

namespace vss::store {
namespace {

StoreFault text_fault(std::string text) { return os::text_cause(std::move(text)); }

struct LimitSetting {
  int limit;
  int software_store;
  // Each row gives the limit, then the value for the software store and the value for the forward
  // journal. Only the length limit differs between them, and the forward journal gets the larger
  // value.
  int forward_journal;
};

// In the order they are applied.
constexpr std::array<LimitSetting, 7> kLimits = {{
    {SQLITE_LIMIT_LENGTH, 17825792, 34603008},
    {SQLITE_LIMIT_SQL_LENGTH, 65536, 65536},
    {SQLITE_LIMIT_COLUMN, 16, 16},
    {SQLITE_LIMIT_EXPR_DEPTH, 100, 100},
    {SQLITE_LIMIT_ATTACHED, 0, 0},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 0, 0},
    {SQLITE_LIMIT_WORKER_THREADS, 0, 0},
}};

// With a busy timeout, SQLite retries a locked database for up to five seconds before returning
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

StoreConnection::StoreConnection(StoreConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

StoreConnection& StoreConnection::operator=(StoreConnection&& other) noexcept {
  if (this != &other) {
    // The current handle is closed before taking over the other's handle; the check for
    // self-assignment keeps it from closing its own.
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void StoreConnection::close() {
  if (db_ == nullptr) return;
  while (sqlite3_stmt* statement = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(statement);
  (void)sqlite3_close(db_);
  db_ = nullptr;
}

StoreFault sqlite_fault(sqlite3* db, int code) {
  // A full disk, a failed read, write or sync, or a file that could not be
  // opened keeps the system's errno the VFS met, so that the caller words it
  // as the system's failure rather than as a changed store.
  const int primary = code & 0xff;
  if (primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
    if (const int os_error = records_vfs_last_os_error(); os_error != 0) return os::os_cause(os_error);
  }
  std::string text = "sqlite error " + std::to_string(code) + ": ";
  // With a handle, the message is the connection's last error; without one, it is the generic text
  // for the code.
  text += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return text_fault(std::move(text));
}

StoreResult<StoreConnection> open_store_connection(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  forget_records_vfs_failure();
  // SQLITE_OPEN_EXRESCODE makes the handle report extended result codes from the start.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, kRecordsVfsName);
  // The handle is wrapped before rc is checked: sqlite3_open_v2 can return a handle even when it
  // fails, and the wrapper closes it.
  StoreConnection connection(db);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_fault(db, rc));
  return connection;
}

StoreStatus set_db_config_flag(StoreConnection& connection, int option, bool on) {
  // The value starts at -1, so if the library leaves it unwritten, the comparison below fails.
  int now = -1;
  const int rc = sqlite3_db_config(connection.get(), option, on ? 1 : 0, &now);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_fault(connection.get(), rc));
  // The setting is read back through `now`, and the connection is refused unless it reports the
  // value that was asked for.
  if (now != (on ? 1 : 0)) return std::unexpected(text_fault("sqlite refused a connection setting"));
  return {};
}

StoreStatus set_connection_limit(StoreConnection& connection, int limit, int value) {
  (void)sqlite3_limit(connection.get(), limit, value);
  // The library may clamp a value to its own ceiling; the limit must hold as asked.
  if (sqlite3_limit(connection.get(), limit, -1) != value) {
    return std::unexpected(text_fault("sqlite refused a connection limit"));
  }
  return {};
}

StoreStatus execute_batch(StoreConnection& connection, SqlText sql) {
  forget_records_vfs_failure();
  const int rc = sqlite3_exec(connection.get(), sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_fault(connection.get(), rc));
  return {};
}

StoreResult<StoreConnection> open_configured_connection(const HeldStore& store, StoreUser user, bool writable) {
  auto connection = open_store_connection(store.vfs_path(kRecordsDatabase), writable ? kStoreOpenWrite : kStoreOpenRead);
  if (!connection) return connection;
  const int rc = sqlite3_busy_timeout(connection->get(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_fault(connection->get(), rc));
  if (auto s = set_db_config_flag(*connection, SQLITE_DBCONFIG_TRUSTED_SCHEMA, false); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = set_db_config_flag(*connection, SQLITE_DBCONFIG_DEFENSIVE, true); !s) {
    return std::unexpected(std::move(s.error()));
  }
  for (const LimitSetting& setting : kLimits) {
    const int value = user == StoreUser::software_store ? setting.software_store : setting.forward_journal;
    if (auto s = set_connection_limit(*connection, setting.limit, value); !s) return std::unexpected(std::move(s.error()));
  }
  // No memory-mapped I/O, temporary tables in memory, and a negative cache size meaning 2048 KiB
  // instead of a page count.
  if (auto s = execute_batch(*connection, "PRAGMA mmap_size=0; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-2048;");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return connection;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

StoreResult<Statement> Statement::prepare(StoreConnection& connection, SqlText sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  forget_records_vfs_failure();
  const int rc = sqlite3_prepare_v2(connection.get(), sql.c_str(), -1, &statement, &tail);
  if (rc != SQLITE_OK) {
    // Finalizing a null statement is harmless, so this runs whether or not prepare produced one.
    sqlite3_finalize(statement);
    return std::unexpected(sqlite_fault(connection.get(), rc));
  }
  // Text that holds only whitespace or comments prepares successfully with no statement.
  if (statement == nullptr) return std::unexpected(text_fault("sqlite statement is empty"));
  // The statement is wrapped before the tail check, so it is finalized if the text is refused.
  Statement prepared(connection.get(), statement);
  // A second statement in the text would silently never run.
  if (tail != nullptr && std::string_view(tail).find_first_not_of(" \t\n") != std::string_view::npos) {
    return std::unexpected(text_fault("sqlite statement text holds more than one statement"));
  }
  return prepared;
}

StoreStatus Statement::bind_text(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_fault(db_, rc));
  return {};
}

StoreStatus Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length value must still be a BLOB, not NULL.
  const int rc = bytes.empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                               : sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_fault(db_, rc));
  return {};
}

StoreStatus Statement::bind_integer(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_fault(db_, rc));
  return {};
}

StoreResult<bool> Statement::step() {
  forget_records_vfs_failure();
  const int rc = sqlite3_step(statement_);
  // Any code other than ROW or DONE, including a busy timeout that ran out, becomes a fault.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_fault(db_, rc));
}

std::optional<std::int64_t> Statement::column_integer(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  // A null pointer for a TEXT column is read as an empty string.
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(size));
}

namespace {

// The statement prepared and stepped to its first row.
StoreResult<Statement> first_row(StoreConnection& connection, SqlText sql) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return statement;
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A statement that completes with no rows is an error here, not an empty result.
  if (!*row) return std::unexpected(text_fault("sqlite statement gave no row"));
  return statement;
}

}  // namespace

std::optional<std::string> Statement::column_blob(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  // A zero-length blob can come back as a null pointer; it is returned as an empty string.
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

StoreResult<std::int64_t> query_integer(StoreConnection& connection, SqlText sql) {
  auto statement = first_row(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto value = statement->column_integer(0);
  // A first column that is NULL or of another type is an error; no conversion is tried.
  if (!value) return std::unexpected(text_fault("sqlite statement gave no integer"));
  return *value;
}

StoreResult<std::string> query_text(StoreConnection& connection, SqlText sql) {
  auto statement = first_row(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto text = statement->column_text(0);
  // Only a stored TEXT value is accepted; a BLOB or a number in the first column is an error.
  if (!text) return std::unexpected(text_fault("sqlite statement gave no text"));
  return *text;
}

}  // namespace vss::store
