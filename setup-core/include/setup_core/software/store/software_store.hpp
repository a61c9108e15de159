// The records database of a prefix: `.kelvo-software/records.sqlite3`, a
// held-directory store opened per operation, for reading (shared
// records.lock) or writing (exclusive), never waiting, and closed again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/store/connection.hpp"
#include "setup_core/store/held_store.hpp"

namespace vss::software {

enum class RecordKind : std::uint8_t { installation, preparation, removal, switch_, receipt };

// The column text of a kind.
[[nodiscard]] std::string_view record_kind_name(RecordKind kind);

// The key of one `records` row. Every kind but receipt has one pending row
// per command (its version column is ""); receipts have one per version.
struct RecordKey {
  RecordKind kind = RecordKind::installation;
  std::string command;
  std::string version;  // receipts only

  [[nodiscard]] static RecordKey pending(RecordKind kind, std::string command) {
    return RecordKey{kind, std::move(command), {}};
  }
  [[nodiscard]] static RecordKey receipt(std::string command, std::string version) {
    return RecordKey{RecordKind::receipt, std::move(command), std::move(version)};
  }
};

struct RecordColumns {
  std::string kind;
  std::string command;
  std::string version;
};

// The three key columns; a command (or a receipt's version) that is not a
// single-component name is the software store error.
[[nodiscard]] Result<RecordColumns> record_key_columns(const RecordKey& key);

enum class StoreMode : bool { read = false, write = true };

// An open software store. Destroying it closes the connection first, then
// drops the held-store reference (the last one unlocks and unregisters).
class SoftwareStore {
 public:
  SoftwareStore(store::HeldStoreRef held, store::StoreConnection connection)
      : held_(std::move(held)), connection_(std::move(connection)) {}
  SoftwareStore(SoftwareStore&&) noexcept = default;
  SoftwareStore& operator=(SoftwareStore&&) noexcept = delete;
  SoftwareStore(const SoftwareStore&) = delete;
  SoftwareStore& operator=(const SoftwareStore&) = delete;
  ~SoftwareStore() { close(); }

  [[nodiscard]] store::StoreConnection& connection() { return connection_; }
  [[nodiscard]] store::HeldStore& held_store() { return *held_; }
  // The guard that follows every statement; its error is passed on unchanged.
  [[nodiscard]] Status verify_guard() { return store::verify_store_guard(*held_); }
  void close() {
    connection_.close();
    held_.reset();
  }

 private:
  store::HeldStoreRef held_;
  store::StoreConnection connection_;
};

// A BEGIN IMMEDIATE transaction that rolls back unless committed; a failed ROLLBACK is ignored (closing the
// connection rolls back too).
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(store::StoreConnection& connection) : connection_(connection) {}
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ~ImmediateTransaction() {
    if (open_) (void)store::execute_batch(connection_, "ROLLBACK");
  }
  [[nodiscard]] store::StoreStatus begin() {
    auto s = store::execute_batch(connection_, "BEGIN IMMEDIATE");
    open_ = s.has_value();
    return s;
  }
  [[nodiscard]] store::StoreStatus commit() {
    auto s = store::execute_batch(connection_, "COMMIT");
    if (s) open_ = false;
    return s;
  }

 private:
  store::StoreConnection& connection_;
  bool open_ = false;
};

// nullopt: the prefix has no store (no metadata directory; when reading also
// no database nor journal, or a database without schema). Writing creates the
// metadata directory (syncing the prefix when it made it) and the schema.
// Any prefix entry named ".kelvo-software-..." refuses the open.
[[nodiscard]] Result<std::optional<SoftwareStore>> open_software_store(int prefix, StoreMode mode);

// A write cut short leaves a journal beside the database that only a
// writer may play back, and until then every reader is refused. When the
// prefix's store holds one, opens the store for writing once (which plays it
// back) and closes it; otherwise touches nothing.
// REQUIRES: the caller holds the prefix writer lock.
[[nodiscard]] Status settle_software_store(int prefix);

// One value bound to a statement: text, or a blob.
struct SqlParam {
  enum class Type : bool { text, blob };
  Type type = Type::text;
  std::string_view value;
  [[nodiscard]] static SqlParam text(std::string_view v) { return SqlParam{Type::text, v}; }
  [[nodiscard]] static SqlParam blob(std::string_view v) { return SqlParam{Type::blob, v}; }
};

// Prepares, binds ?1.. in order, runs to completion; the rows changed.
[[nodiscard]] store::StoreResult<std::int64_t> execute_with_params(store::StoreConnection& connection,
                                                                   store::SqlText sql,
                                                                   std::span<const SqlParam> params);

// Whether the row exists in an open store; the guard runs before and after.
[[nodiscard]] Result<bool> record_exists(SoftwareStore& store, const RecordKey& key);
// Opens the store for reading; no store answers false.
[[nodiscard]] Result<bool> record_exists_in_store(int prefix, const RecordKey& key);
// The payload of the row when it is at most `limit` bytes long; nullopt when
// there is no row. A longer row is never loaded and is the software store
// error, never "no row". The guard runs after the query.
[[nodiscard]] Result<std::optional<std::string>> select_record_payload(SoftwareStore& store, const RecordKey& key,
                                                                       std::size_t limit);
// select_record_payload through a store opened for reading and closed again
// before it answers; nullopt when there is no store or no row.
[[nodiscard]] Result<std::optional<std::string>> load_record_payload(int prefix, const RecordKey& key,
                                                                     std::size_t limit);
// Deletes the row (a missing row is fine) in autocommit mode; no store is
// the software store error.
[[nodiscard]] Status delete_record(int prefix, const RecordKey& key);
// The records upsert: the row of these key columns gets this payload (a
// blob), replacing the one already there; the guard runs after it. No store
// is the software store error.
[[nodiscard]] Status put_record_payload(int prefix, const RecordColumns& columns, std::string_view payload);
// Whether any row but a receipt remains.
[[nodiscard]] store::StoreResult<bool> any_non_receipt_record(SoftwareStore& store);

// Opens the prefix's store for writing (a prefix without one is the store
// error), runs `body` in one BEGIN IMMEDIATE transaction that is committed
// only when `body` succeeds, then verifies the store's guard.
[[nodiscard]] Status in_store_transaction(int prefix, const std::function<Status(SoftwareStore&)>& body);

// Turns a failed SQLite call into the software store error, keeping it as cause.
[[nodiscard]] RuntimeError wrap_store_fault(store::StoreFault fault);

}  // namespace vss::software
