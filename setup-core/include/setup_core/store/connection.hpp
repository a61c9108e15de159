// SQLite connections to held-directory stores, and the few statement helpers
// their users need. SQL is only ever constant text (SqlText cannot be built
// at run time); values always go in as bound parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/store/held_store.hpp"
#include "setup_core/store/store_errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vss::store {

// SQL text fixed at compile time.
class SqlText {
 public:
  consteval SqlText(const char* text) : text_(text) {}  // NOLINT: implicit from a literal on purpose
  [[nodiscard]] const char* c_str() const { return text_; }

 private:
  const char* text_;
};

// An open connection; closing finalises every statement still prepared on it
// and then closes the database, ignoring a failure to close.
class StoreConnection {
 public:
  StoreConnection() = default;
  explicit StoreConnection(sqlite3* db) : db_(db) {}
  StoreConnection(StoreConnection&& other) noexcept;
  StoreConnection& operator=(StoreConnection&& other) noexcept;
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;
  ~StoreConnection() { close(); }

  [[nodiscard]] sqlite3* get() const { return db_; }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

// The cause that an SQLite failure gives: "sqlite error {code}: {message}".
[[nodiscard]] StoreFault sqlite_fault(sqlite3* db, int code);

// Opens path ("{key}/{leaf}") through the records VFS with extended result
// codes added to flags.
[[nodiscard]] StoreResult<StoreConnection> open_store_connection(const std::string& path, int flags);
[[nodiscard]] StoreStatus set_db_config_flag(StoreConnection& connection, int option, bool on);
[[nodiscard]] StoreStatus set_connection_limit(StoreConnection& connection, int limit, int value);
// Runs constant statements one after another; rows are discarded.
[[nodiscard]] StoreStatus execute_batch(StoreConnection& connection, SqlText sql);

inline constexpr int kStoreOpenRead = 0x8001;   // READONLY | NOMUTEX
inline constexpr int kStoreOpenWrite = 0x8006;  // READWRITE | CREATE | NOMUTEX

// The two users of held-directory stores differ only in the longest value
// they allow.
enum class StoreUser : std::uint8_t { software_store, forward_journal };

// Opens records.sqlite3 of the store and applies the settings every store
// connection carries, in their fixed order: busy timeout, trusted schema
// off, defensive on, the limits, then no memory mapping, temporary tables in
// memory and a 2048 KiB page cache. The schema check and the final guard are
// the user's. A failure is the cause for the user's own catch-all error.
[[nodiscard]] StoreResult<StoreConnection> open_configured_connection(const HeldStore& store, StoreUser user,
                                                                      bool writable);

// A prepared statement of constant text.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  [[nodiscard]] static StoreResult<Statement> prepare(StoreConnection& connection, SqlText sql);
  [[nodiscard]] StoreStatus bind_text(int index, std::string_view text);
  [[nodiscard]] StoreStatus bind_blob(int index, std::string_view bytes);
  [[nodiscard]] StoreStatus bind_integer(int index, std::int64_t value);
  // True with a row ready, false when done.
  [[nodiscard]] StoreResult<bool> step();
  // nullopt unless the column holds an integer.
  [[nodiscard]] std::optional<std::int64_t> column_integer(int column) const;
  // nullopt unless the column holds text.
  [[nodiscard]] std::optional<std::string> column_text(int column) const;
  // nullopt unless the column holds a blob.
  [[nodiscard]] std::optional<std::string> column_blob(int column) const;
  [[nodiscard]] bool column_is_null(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// Runs one constant statement that yields exactly one integer (a pragma read).
[[nodiscard]] StoreResult<std::int64_t> query_integer(StoreConnection& connection, SqlText sql);
// Runs one constant statement and reads the one text it yields.
[[nodiscard]] StoreResult<std::string> query_text(StoreConnection& connection, SqlText sql);

}  // namespace vss::store
