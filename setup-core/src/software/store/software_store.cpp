/*
 * Keeps a prefix's software records in an SQLite database inside a metadata directory of the
 * prefix, and reads, writes and deletes them by kind, command and version. open_software_store is
 * the one way in: it refuses a prefix with foreign metadata, creates the directory when writing,
 * takes the records lock through store::open_held_store, opens a configured connection, checks the
 * schema and verifies the guard. The record helpers either open a store for one statement or take
 * an opened SoftwareStore, and most of them verify the guard again after touching the database.
 * When no store is found, reads report no record, while writes and deletes fail with a store
 * error.
 */
#include "setup_core/software/store/software_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "setup_core/lock/target_lock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/store/software_schema.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

// A sibling of the metadata directory with this prefix is left over from
// some other writer; no store is trusted beside it.
constexpr std::string_view kForeignMetadataPrefix = ".kelvo-software-";

Status refuse_foreign_metadata(int prefix) {
  auto entries = os::list_directory(prefix);
  // A listing failure is reported as the system's error; one entry whose name starts with the
  // prefix is enough to refuse the whole store.
  if (!entries) return std::unexpected(software_store_error_from_os(entries.error()));
  for (const os::DirectoryEntry& entry : *entries) {
    if (entry.name.starts_with(kForeignMetadataPrefix)) return store_error();
  }
  return {};
}

// A directory made in a prefix is 0755 whatever the umask: others who may
// run the program must be able to read what it records.
Status create_metadata_directory(int prefix) {
  const std::string name(store::kSoftwareStoreDirectory);
  // mkdir applies the umask, so the mode asked for here may come out narrower; the explicit change
  // of mode below sets 0755 on the handle.
  auto made = os::make_directory_at(prefix, name, 0755);
  if (!made) {
    // An existing directory counts as success and keeps whatever mode it already has;
    // check_metadata_dir in open_software_store is what judges it.
    if (made.error() == EEXIST) return {};
    return std::unexpected(software_store_error_from_os(made.error()));
  }
  auto created = open_child_directory(prefix, name);
  if (!created) return std::unexpected(std::move(created.error()));
  // An empty handle right after a successful mkdir is not expected and is treated as a store
  // error.
  if (!*created) return store_error();
  if (auto changed = os::change_mode_fd((*created)->get(), 0755); !changed) {
    return std::unexpected(software_store_error_from_os(changed.error()));
  }
  // The prefix directory is synced last, only after the new directory exists and its mode is set.
  return sync_directory_handle(prefix);
}

// Reading: a database, or else no journal either; a journal alone means a
// write was cut short and only a writer may take it up.
Result<bool> database_present(int metadata) {
  auto database = store::stat_held_entry(metadata, std::string(store::kRecordsDatabase));
  if (!database) return std::unexpected(wrap_store_fault(std::move(database.error())));
  if (*database) return true;
  auto journal = store::stat_held_entry(metadata, std::string(store::kRecordsJournal));
  if (!journal) return std::unexpected(wrap_store_fault(std::move(journal.error())));
  // A journal without a database makes a reader fail instead of reporting that there is no store.
  if (*journal) return store_error();
  return false;
}

// The writer of a prefix waits briefly for records.lock: while it holds the
// prefix's writer lock, whoever else holds records.lock is a reader about to
// let go, and refusing would fail an operation whose effects may have begun.
// Every other process is refused at once.
store::LockWait records_lock_wait(int metadata) {
  auto writer = os::stat_at(metadata, "target.lock", os::Follow::no);
  // If target.lock cannot be statted, or is not a regular file, this process cannot be its writer,
  // so the wait is immediate.
  if (!writer || !S_ISREG(writer->st_mode)) return store::LockWait::at_once;
  // Device and inode identify the lock file, so the answer is about this exact file and not only
  // its name.
  return holds_target_lock_file(static_cast<std::uint64_t>(writer->st_dev), static_cast<std::uint64_t>(writer->st_ino))
             ? store::LockWait::briefly
             : store::LockWait::at_once;
}

}  // namespace

std::string_view record_kind_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::installation: return "installation";
    case RecordKind::preparation: return "preparation";
    case RecordKind::removal: return "removal";
    case RecordKind::switch_: return "switch";
    case RecordKind::receipt: return "receipt";
  }
  // Reached only when kind holds a value outside the listed enumerators; such a value is named
  // "receipt".
  return "receipt";
}

RuntimeError wrap_store_fault(store::StoreFault fault) { return store::software_store_error(std::move(fault)); }

Result<RecordColumns> record_key_columns(const RecordKey& key) {
  // The command must be a single path component; a receipt's version must be one as well.
  if (!is_single_component_name(key.command)) return store_error();
  const bool receipt = key.kind == RecordKind::receipt;
  if (receipt && !is_single_component_name(key.version)) return store_error();
  // Only receipts keep their version; every other kind stores an empty version, so there is one
  // row per kind and command. For example, {switch_, "tool", "1.2"} becomes ("switch", "tool",
  // "").
  return RecordColumns{std::string(record_kind_name(key.kind)), key.command, receipt ? key.version : std::string()};
}

Result<std::optional<SoftwareStore>> open_software_store(int prefix, StoreMode mode) {
  const bool writing = mode == StoreMode::write;
  // Foreign metadata is checked before anything is created, so a refused prefix gains no metadata
  // directory.
  if (auto s = refuse_foreign_metadata(prefix); !s) return std::unexpected(std::move(s.error()));
  if (writing) {
    if (auto s = create_metadata_directory(prefix); !s) return std::unexpected(std::move(s.error()));
  }
  if (auto s = store::check_metadata_dir(prefix); !s) return std::unexpected(std::move(s.error()));
  const std::string name(store::kSoftwareStoreDirectory);
  auto metadata = open_child_directory(prefix, name);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // A missing metadata directory means no store: the result is an empty optional, not an error.
  if (!*metadata) return std::optional<SoftwareStore>();
  if (!writing) {
    // Readers stop here when there is no database, so opening for reading never creates one.
    auto present = database_present((*metadata)->get());
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::optional<SoftwareStore>();
  }
  // The wait is chosen before taking the lock. The metadata handle is then moved into the held
  // store, and `metadata` must not be used after this.
  const store::LockWait wait = records_lock_wait((*metadata)->get());
  auto held = store::open_held_store(prefix, name, std::move(**metadata), writing, wait);
  if (!held) return std::unexpected(std::move(held.error()));
  // The metadata directory is checked a second time once the store is held, so this check covers
  // its state while the lock is held.
  if (auto s = store::check_metadata_dir(prefix); !s) return std::unexpected(std::move(s.error()));
  auto connection = store::open_configured_connection(**held, store::StoreUser::software_store, writing);
  if (!connection) return std::unexpected(wrap_store_fault(std::move(connection.error())));
  SoftwareStore opened(std::move(*held), std::move(*connection));
  auto schema = store::check_store_schema(opened.connection(), prefix, writing);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // A schema check that yields false means there is no usable store, and the result is empty
  // rather than an error.
  if (!*schema) return std::optional<SoftwareStore>();
  if (auto s = opened.verify_guard(); !s) return std::unexpected(std::move(s.error()));
  return std::optional<SoftwareStore>(std::move(opened));
}

Status settle_software_store(int prefix) {
  auto metadata = open_child_directory(prefix, std::string(store::kSoftwareStoreDirectory));
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // A missing metadata directory or a missing journal leaves nothing to settle, and both return
  // success.
  if (!*metadata) return {};
  auto journal = store::stat_held_entry((*metadata)->get(), std::string(store::kRecordsJournal));
  if (!journal) return std::unexpected(wrap_store_fault(std::move(journal.error())));
  if (!*journal) return {};
  // The metadata handle is released before the writer open, which opens the directory again
  // itself.
  metadata->reset();
  // Opening for writing is how a journal left by a cut-short write gets taken up; the store is
  // dropped again as this returns, and an empty result still counts as success.
  auto opened = open_software_store(prefix, StoreMode::write);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

store::StoreResult<std::int64_t> execute_with_params(store::StoreConnection& connection, store::SqlText sql,
                                                     std::span<const SqlParam> params) {
  auto statement = store::Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // SQL parameters are numbered from 1 and bound in the order of `params`, so ?1 takes params[0].
  int index = 1;
  for (const SqlParam& param : params) {
    auto bound = param.type == SqlParam::Type::text ? statement->bind_text(index, param.value)
                                                    : statement->bind_blob(index, param.value);
    if (!bound) return std::unexpected(std::move(bound.error()));
    ++index;
  }
  // Stepping continues until SQLITE_DONE, so a statement that returns rows still runs to
  // completion.
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  // sqlite3_changes64 counts the rows changed by the most recent INSERT, UPDATE or DELETE on this
  // connection, which here is this statement.
  return static_cast<std::int64_t>(sqlite3_changes64(connection.get()));
}

// The columns are used as given and not checked again here. Callers build them with
// record_key_columns.
Status put_record_payload(int prefix, const RecordColumns& columns, std::string_view payload) {
  auto opened = open_software_store(prefix, StoreMode::write);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Write mode creates the metadata directory, so an empty result here means the schema check
  // found no usable store, which is an error for a writer.
  if (!*opened) return store_error();
  SoftwareStore& store = **opened;
  const std::array params{SqlParam::text(columns.kind), SqlParam::text(columns.command),
                          SqlParam::text(columns.version), SqlParam::blob(payload)};
  // The upsert replaces only the payload of an existing row with the same key, so a second put
  // overwrites the first instead of failing.
  auto written = execute_with_params(store.connection(),
                                     "INSERT INTO records VALUES (?1,?2,?3,?4) ON CONFLICT(kind,command,version) DO "
                                     "UPDATE SET payload=excluded.payload",
                                     params);
  if (!written) return std::unexpected(wrap_store_fault(std::move(written.error())));
  return store.verify_guard();
}

Result<bool> record_exists(SoftwareStore& store, const RecordKey& key) {
  auto columns = record_key_columns(key);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // The guard is verified before the query and again after it, so the answer is only returned
  // while the guard still holds.
  if (auto s = store.verify_guard(); !s) return std::unexpected(std::move(s.error()));
  auto statement = store::Statement::prepare(
      store.connection(), "SELECT EXISTS(SELECT 1 FROM records WHERE kind=?1 AND command=?2 AND version=?3)");
  if (!statement) return std::unexpected(wrap_store_fault(std::move(statement.error())));
  for (auto [index, text] : {std::pair{1, &columns->kind}, {2, &columns->command}, {3, &columns->version}}) {
    if (auto b = statement->bind_text(index, *text); !b) return std::unexpected(wrap_store_fault(std::move(b.error())));
  }
  auto row = statement->step();
  if (!row) return std::unexpected(wrap_store_fault(std::move(row.error())));
  const std::optional<std::int64_t> exists = *row ? statement->column_integer(0) : std::nullopt;
  // EXISTS always yields exactly one integer row, so a missing row or a non-integer value is
  // treated as a store error.
  if (!exists) return store_error();
  if (auto s = store.verify_guard(); !s) return std::unexpected(std::move(s.error()));
  return *exists != 0;
}

Result<std::optional<std::string>> select_record_payload(SoftwareStore& store, const RecordKey& key,
                                                        std::size_t limit) {
  auto columns = record_key_columns(key);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto statement = store::Statement::prepare(
      store.connection(),
      "SELECT payload FROM records WHERE kind=?1 AND command=?2 AND version=?3 AND length(payload)<=?4");
  if (!statement) return std::unexpected(wrap_store_fault(std::move(statement.error())));
  for (auto [index, text] : {std::pair{1, &columns->kind}, {2, &columns->command}, {3, &columns->version}}) {
    if (auto b = statement->bind_text(index, *text); !b) return std::unexpected(wrap_store_fault(std::move(b.error())));
  }
  if (auto b = statement->bind_integer(4, static_cast<std::int64_t>(limit)); !b) {
    return std::unexpected(wrap_store_fault(std::move(b.error())));
  }
  auto row = statement->step();
  if (!row) return std::unexpected(wrap_store_fault(std::move(row.error())));
  std::optional<std::string> payload;
  if (*row) {
    // A payload is read as a blob first and as text otherwise; any other column type is an error.
    payload = statement->column_blob(0);
    if (!payload) payload = statement->column_text(0);
    if (!payload) return store_error();
  } else {
    auto exists = record_exists(store, key);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // A row that exists but failed the length filter is an error and never reads as absent. For
    // example, with limit 4096, a 5000-byte payload gives no row, record_exists returns true, and
    // the call fails.
    if (*exists) return store_error();
  }
  if (auto s = store.verify_guard(); !s) return std::unexpected(std::move(s.error()));
  return payload;
}

Result<std::optional<std::string>> load_record_payload(int prefix, const RecordKey& key, std::size_t limit) {
  // The key is validated before the prefix is opened, so a malformed key fails without touching
  // the store.
  if (auto columns = record_key_columns(key); !columns) return std::unexpected(std::move(columns.error()));
  auto opened = open_software_store(prefix, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // No store at the prefix reads as no record.
  if (!*opened) return std::optional<std::string>();
  return select_record_payload(**opened, key, limit);
}

Result<bool> record_exists_in_store(int prefix, const RecordKey& key) {
  if (auto columns = record_key_columns(key); !columns) return std::unexpected(std::move(columns.error()));
  auto opened = open_software_store(prefix, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // With no store at the prefix, the record does not exist.
  if (!*opened) return false;
  return record_exists(**opened, key);
}

Status delete_record(int prefix, const RecordKey& key) {
  auto columns = record_key_columns(key);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto opened = open_software_store(prefix, StoreMode::write);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return store_error();
  SoftwareStore& store = **opened;
  const std::array params{SqlParam::text(columns->kind), SqlParam::text(columns->command),
                          SqlParam::text(columns->version)};
  // Deleting a key that has no row succeeds; the changed-row count is ignored.
  auto deleted = execute_with_params(store.connection(),
                                     "DELETE FROM records WHERE kind=?1 AND command=?2 AND version=?3", params);
  if (!deleted) return std::unexpected(wrap_store_fault(std::move(deleted.error())));
  return store.verify_guard();
}

store::StoreResult<bool> any_non_receipt_record(SoftwareStore& store) {
  // The raw store fault is returned unwrapped; callers using Result must wrap it themselves.
  auto found = store::query_integer(store.connection(), "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt')");
  if (!found) return std::unexpected(std::move(found.error()));
  return *found != 0;
}

Status in_store_transaction(int prefix, const std::function<Status(SoftwareStore&)>& body) {
  auto opened = open_software_store(prefix, StoreMode::write);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return store_error();
  SoftwareStore& store = **opened;
  {
    ImmediateTransaction transaction(store.connection());
    if (auto s = transaction.begin(); !s) return store_error(std::move(s.error()));
    // An error from the body is returned unchanged, without a commit and without the final guard
    // check.
    if (auto s = body(store); !s) return s;
    // Begin and commit failures are both passed through store_error.
    if (auto s = transaction.commit(); !s) return store_error(std::move(s.error()));
  }
  // The guard is verified only after the transaction scope has closed.
  return store.verify_guard();
}

}  // namespace vss::software
