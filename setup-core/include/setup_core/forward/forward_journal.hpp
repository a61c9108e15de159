// The forward operation journal of a target: the held-directory store
// `forward` inside the target's state directory, whose database
// records.sqlite3 names the target directory it was made in by an owner row. While a
// journal is open the process holds the target's lock, records.lock and the
// store's registration.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/forward/identity_pair.hpp"
#include "setup_core/fs/target.hpp"
#include "setup_core/lock/target_lock.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/store/connection.hpp"
#include "setup_core/store/held_store.hpp"

namespace vss::forward {

// "ZOFW".
inline constexpr std::int64_t kForwardJournalApplicationId = 0x5A4F4657;
inline constexpr std::string_view kForwardStoreDirectory = "forward";

// The stored schema texts, as SQLite keeps them.
inline constexpr std::string_view kOperationsTableV1 =
    "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context BLOB "
    "NOT NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('applying','finishing','completed')), active "
    "INTEGER CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";
inline constexpr std::string_view kOwnerTable =
    "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), identity BLOB NOT NULL) STRICT";
inline constexpr std::string_view kOneActiveIndex =
    "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL";
inline constexpr std::string_view kChangesTable =
    "CREATE TABLE changes (operation TEXT NOT NULL, sequence INTEGER NOT NULL, metadata BLOB NOT NULL, payload "
    "BLOB, PRIMARY KEY(operation,sequence)) STRICT, WITHOUT ROWID";
inline constexpr std::string_view kOperationsTableV2 =
    "CREATE TABLE \"operations\" (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context "
    "BLOB NOT NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('prepared','applying','finishing','completed')), "
    "active INTEGER CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT "
    "ROWID";

// The rows of "SELECT sql FROM sqlite_schema ORDER BY name" in a journal of
// `version` (1 or 2), in that order.
[[nodiscard]] constexpr std::array<std::string_view, 4> forward_journal_schema(std::int64_t version) {
  return {kChangesTable, kOneActiveIndex, version == 1 ? kOperationsTableV1 : kOperationsTableV2, kOwnerTable};
}

// One open journal. Destroying it closes the connection, drops the store
// reference, closes the directory handles and releases the target lock, in
// that order (members are declared in the reverse order).
class ForwardJournal {
 public:
  ForwardJournal(std::string target_path, std::string companion_name, TargetLock lock, os::UniqueFd target,
                 os::UniqueFd companion, IdentityPair target_identity, IdentityPair companion_identity,
                 store::HeldStoreRef store, store::StoreConnection connection);
  ForwardJournal(ForwardJournal&&) noexcept = default;
  ForwardJournal& operator=(ForwardJournal&&) = delete;
  ForwardJournal(const ForwardJournal&) = delete;
  ForwardJournal& operator=(const ForwardJournal&) = delete;
  ~ForwardJournal() = default;

  [[nodiscard]] const std::string& target_path() const { return target_path_; }
  [[nodiscard]] const std::string& companion_name() const { return companion_name_; }
  [[nodiscard]] int target() const { return target_.get(); }
  [[nodiscard]] int companion() const { return companion_.get(); }
  [[nodiscard]] IdentityPair target_identity() const { return target_identity_; }
  [[nodiscard]] IdentityPair companion_identity() const { return companion_identity_; }
  [[nodiscard]] const TargetLock& lock() const { return lock_; }
  [[nodiscard]] store::StoreConnection& connection() { return connection_; }
  [[nodiscard]] store::HeldStore& store() { return *store_; }

  // Identities this run holds for directories an operation records: a
  // parent directory (by its path beneath the target) and the transaction
  // directory, each as this run first saw it, kept until the journal closes.
  [[nodiscard]] std::map<std::string, IdentityPair>& held_parents() { return held_parents_; }
  [[nodiscard]] std::optional<IdentityPair>& held_stage() { return held_stage_; }

 private:
  std::string target_path_;
  std::string companion_name_;
  TargetLock lock_;
  os::UniqueFd target_;
  os::UniqueFd companion_;
  IdentityPair target_identity_;
  IdentityPair companion_identity_;
  store::HeldStoreRef store_;
  store::StoreConnection connection_;
  std::map<std::string, IdentityPair> held_parents_;
  std::optional<IdentityPair> held_stage_;
};

// Opens (creating as needed) the journal of the target: companion_name must
// be one path piece naming the target's state directory. The target lock's
// and the held store's own refusals pass through unchanged; every other
// failure is the forward journal error. A failure holds nothing.
[[nodiscard]] Result<ForwardJournal> open_forward_journal(const ValidatedTarget& target,
                                                          std::string_view companion_name);

// An open store `forward` beneath the companion directory and its checked
// connection.
struct JournalDatabase {
  store::HeldStoreRef store;
  store::StoreConnection connection;
};
[[nodiscard]] Result<JournalDatabase> open_forward_journal_db(int companion, const IdentityPair& target_identity);

// Recognises version 1 or 2 with its owner row, or creates version 1 owned by target_identity
// in an empty database; sets the journal's pragmas.
[[nodiscard]] Status check_forward_journal_schema(store::StoreConnection& connection, store::HeldStore& store,
                                                  const IdentityPair& target_identity);

// The target, its state directory and target.lock are still the objects
// recorded at opening. The lock's own error passes through unchanged.
[[nodiscard]] Status verify_target_identity(const ForwardJournal& journal);

// Nothing while no operation is active; otherwise the forward journal error.
[[nodiscard]] Status count_active_operations(ForwardJournal& journal);

// REQUIRES: a transaction opened by the caller, who ends it.
[[nodiscard]] Status migrate_journal_v2(store::StoreConnection& connection);

// COMMIT (then the store guard) after success; ROLLBACK after a failure,
// whose error is returned whatever the rollback does.
[[nodiscard]] Status end_sql_transaction(ForwardJournal& journal, Status result);

// Sets user_version to 1 or 2; any other value is refused.
[[nodiscard]] Status journal_user_version(store::StoreConnection& connection, int value);

// Runs constant SQL; its failure is the forward journal error with the cause.
[[nodiscard]] Status run_journal_sql(store::StoreConnection& connection, store::SqlText sql);

}  // namespace vss::forward
