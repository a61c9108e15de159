/*
 * Opens the SQLite journal that lives in a store subdirectory of the target's companion (state)
 * directory, checking or creating its schema. open_forward_journal validates the companion name,
 * opens the target and companion by handle and reads their device/inode identities. It then takes
 * the target lock and calls open_forward_journal_db to open the store and its connection. The
 * resulting ForwardJournal holds the handles, identities, lock and connection together.
 * verify_target_identity later reopens both directories by path and compares them with the held
 * identities. Schema versions 1 and 2 are accepted: migrate_journal_v2 rebuilds the operations
 * table for version 2, and end_sql_transaction commits or rolls back a caller's transaction.
 */
#include "setup_core/forward/forward_journal.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <vector>

#include "forward/journal_failure.hpp"
#include "forward/journal_sql.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/store/unplayed_journal.hpp"

namespace vss::forward {
namespace {

// The v2 table under a temporary name: the stored text of the v2 table with
// its quoted name replaced, so that the rename gives back exactly that text.
constexpr const char* kMigratingOperationsTable =
    "CREATE TABLE migrating_operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, "
    "context BLOB NOT NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN "
    "('prepared','applying','finishing','completed')), active INTEGER CHECK(active=1), outcome BLOB, "
    "CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";

// The only names check_forward_entries lets stand in the store directory; any other entry fails
// the open.
constexpr std::array<std::string_view, 3> kJournalFiles = {store::kRecordsLock, store::kRecordsDatabase,
                                                           store::kRecordsJournal};

// Answers the sql text of every sqlite_schema row, ordered by object name so the list can be
// compared position by position with forward_journal_schema. A brand-new database gives an empty
// list, and a row whose sql is NULL is a check failure.
Result<std::vector<std::string>> read_schema_rows(store::StoreConnection& connection) {
  auto statement = detail::prepare_bound(connection, "SELECT sql FROM sqlite_schema ORDER BY name", {});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::string> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return detail::sql_failure(std::move(row.error()));
    // step answers false once the rows run out, and the rows gathered so far become the result.
    if (!*row) return rows;
    auto text = statement->column_text(0);
    if (!text) return detail::check_failure("a schema row has no text");
    rows.push_back(std::move(*text));
  }
}

Result<std::int64_t> pragma_integer(store::StoreConnection& connection, store::SqlText sql) {
  auto value = store::query_integer(connection, sql);
  if (!value) return detail::sql_failure(std::move(value.error()));
  return *value;
}

// The owner row must be there and readable. It names the target directory
// the journal was made in; a target put back from a copy (or re-created by a
// checkout) is a new inode holding the same state directory, and its journal
// is still its own: the journal is found only inside the target, and every
// request it answers is bound to the target's path by its plan. So another
// identity there is not refused; within a run the target is held by the
// identity read when the journal opened.
Status check_owner(store::StoreConnection& connection) {
  auto statement = detail::prepare_bound(connection, "SELECT identity FROM owner WHERE singleton=1", {});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return detail::sql_failure(std::move(row.error()));
  // When step finds no row, bytes stays empty, so a missing row and a non-blob value end in the
  // same failure.
  const auto bytes = *row ? statement->column_blob(0) : std::nullopt;
  if (!bytes) return detail::check_failure("the owner row is missing or not a blob");
  // The decoded pair is never compared with the current target; decoding only proves the stored
  // blob is a well-formed pair.
  auto owner = decode_identity_pair(*bytes);
  if (!owner) return std::unexpected(std::move(owner.error()));
  return {};
}

// Builds the version-1 schema inside one BEGIN IMMEDIATE transaction: the owner, operations, index
// and changes objects, the owner row, the application id and user_version 1. COMMIT comes last, so
// no other connection sees a half-built schema. An early return leaves the transaction open, and
// the caller relies on closing the connection to roll it back.
Status create_schema(store::StoreConnection& connection, const IdentityPair& target_identity) {
  if (auto s = run_journal_sql(connection, "BEGIN IMMEDIATE"); !s) return s;
  for (store::SqlText sql : {store::SqlText(kOwnerTable.data()), store::SqlText(kOperationsTableV1.data()),
                             store::SqlText(kOneActiveIndex.data()), store::SqlText(kChangesTable.data())}) {
    if (auto s = run_journal_sql(connection, sql); !s) return s;
  }
  const std::string owner = encode_identity_pair(target_identity);
  // The owner row stores the target identity as the text "[device,inode]" in a blob; check_owner
  // reads it back with decode_identity_pair.
  auto inserted = detail::execute_bound(connection, "INSERT INTO owner VALUES (1,?1)", {detail::SqlValue::blob(owner)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (auto s = run_journal_sql(connection, "PRAGMA application_id=1515144791"); !s) return s;
  if (auto s = journal_user_version(connection, 1); !s) return s;
  return run_journal_sql(connection, "COMMIT");
}

// Only the three journal files, each a single-link regular file of at most
// 256 MiB: a write-ahead log or anything else means another writer was here.
Status check_forward_entries(int forward) {
  auto entries = os::list_directory(forward);
  if (!entries) return detail::io_failure(entries.error());
  for (const os::DirectoryEntry& entry : *entries) {
    bool known = false;
    // Each directory entry is compared with all three allowed names; a single match is enough.
    for (std::string_view name : kJournalFiles) known = known || entry.name == name;
    if (!known) return detail::check_failure("unexpected entry in the journal directory");
    auto held = store::stat_held_entry(forward, entry.name);
    if (!held) return detail::sql_failure(std::move(held.error()));
    // An empty answer from stat_held_entry means the entry was listed but is gone by the time it
    // is examined.
    if (!*held) return detail::check_failure("a journal file vanished while listed");
  }
  return {};
}

// Answers true only when this call created the directory, so callers sync the parent only then.
// EEXIST answers false even when the existing entry is not a directory; the open_directory that
// follows is what refuses it.
Result<bool> make_directory_if_missing(int parent, const std::string& name) {
  auto made = os::make_directory_at(parent, name, 0777);
  if (made) return true;
  if (made.error() == EEXIST) return false;
  return detail::io_failure(made.error());
}

}  // namespace

// Takes ownership of the lock, both handles, the store and the connection. The two identities are
// those read at open, and verify_target_identity compares against them.
ForwardJournal::ForwardJournal(std::string target_path, std::string companion_name, TargetLock lock,
                               os::UniqueFd target, os::UniqueFd companion, IdentityPair target_identity,
                               IdentityPair companion_identity, store::HeldStoreRef store,
                               store::StoreConnection connection)
    : target_path_(std::move(target_path)),
      companion_name_(std::move(companion_name)),
      lock_(std::move(lock)),
      target_(std::move(target)),
      companion_(std::move(companion)),
      target_identity_(target_identity),
      companion_identity_(companion_identity),
      store_(std::move(store)),
      connection_(std::move(connection)) {}

// Runs one or more ;-separated statements through execute_batch; a store fault becomes the journal
// error, with the fault as its source.
Status run_journal_sql(store::StoreConnection& connection, store::SqlText sql) {
  if (auto done = store::execute_batch(connection, sql); !done) return detail::sql_failure(std::move(done.error()));
  return {};
}

Status journal_user_version(store::StoreConnection& connection, int value) {
  if (value == 1) return run_journal_sql(connection, "PRAGMA user_version=1");
  if (value == 2) return run_journal_sql(connection, "PRAGMA user_version=2");
  return detail::check_failure("no such journal version");
}

// Decides whether the database is fresh or an existing journal. A new empty file reads
// application_id 0, user_version 0 and no schema rows, so it is fresh and gets the version-1
// schema. An existing version-2 journal must match the known id, version 2 and, row by row, the
// exact text of forward_journal_schema(2), and must hold a readable owner row.
Status check_forward_journal_schema(store::StoreConnection& connection, store::HeldStore& store,
                                    const IdentityPair& target_identity) {
  auto application_id = pragma_integer(connection, "PRAGMA application_id");
  if (!application_id) return std::unexpected(std::move(application_id.error()));
  auto user_version = pragma_integer(connection, "PRAGMA user_version");
  if (!user_version) return std::unexpected(std::move(user_version.error()));
  auto rows = read_schema_rows(connection);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Only all three together count as fresh; anything else has to pass the identity, version and
  // schema checks below.
  const bool fresh = *application_id == 0 && *user_version == 0 && rows->empty();
  if (!fresh) {
    if (*application_id != kForwardJournalApplicationId || (*user_version != 1 && *user_version != 2)) {
      return detail::check_failure("not a forward journal of a known version");
    }
    const auto expected = forward_journal_schema(*user_version);
    // Sizes are compared first so the index i stays inside both lists.
    if (rows->size() != expected.size()) return detail::check_failure("the journal schema differs");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if ((*rows)[i] != expected[i]) return detail::check_failure("the journal schema differs");
    }
    if (auto owner = check_owner(connection); !owner) return owner;
  }
  // Setting journal_mode answers the mode actually in force, so any answer other than "delete"
  // means the switch did not take and the open fails.
  auto mode = store::query_text(connection, "PRAGMA journal_mode=DELETE");
  if (!mode) return detail::sql_failure(std::move(mode.error()));
  if (*mode != "delete") return detail::check_failure("the journal mode is not delete");
  // SQLite keeps these settings per connection, not in the file, so they are applied on every
  // open, and before the schema is created.
  if (auto s = run_journal_sql(connection, "PRAGMA synchronous=EXTRA; PRAGMA max_page_count=65536; PRAGMA secure_delete=ON;");
      !s) {
    return s;
  }
  if (fresh) {
    // A failure leaves the transaction open; closing the connection rolls it
    // back, so the next open finds an empty database again.
    if (auto created = create_schema(connection, target_identity); !created) return created;
  }
  // The fresh path and the existing path both end with the store's guard check.
  return store::verify_store_guard(store);
}

// Creates the store directory if needed and syncs the companion only if it was just made. It opens
// the store directory path-only without following a link, and checks its entries before the store
// is opened. Then it opens the held store and a configured connection, checks or creates the
// schema, and removes any leftover rollback journal. Any failure returns before a JournalDatabase
// is built, so the store and connection opened so far close with it.
Result<JournalDatabase> open_forward_journal_db(int companion, const IdentityPair& target_identity) {
  const std::string name(kForwardStoreDirectory);
  auto made = make_directory_if_missing(companion, name);
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made) {
    if (auto synced = sync_journal_directory(companion); !synced) return std::unexpected(std::move(synced.error()));
  }
  auto forward = os::open_directory(companion, name, os::DirectoryHandle::path_only, os::Follow::no);
  if (!forward) return detail::io_failure(forward.error());
  // The directory listing is checked before open_held_store and before any SQL read touches the
  // files.
  if (auto entries = check_forward_entries(forward->get()); !entries) return std::unexpected(std::move(entries.error()));
  auto held = store::open_held_store(companion, name, std::move(*forward), true);
  if (!held) return std::unexpected(std::move(held.error()));
  auto connection = store::open_configured_connection(**held, store::StoreUser::forward_journal, true);
  if (!connection) return detail::sql_failure(std::move(connection.error()));
  if (auto schema = check_forward_journal_schema(*connection, **held, target_identity); !schema) {
    return std::unexpected(std::move(schema.error()));
  }
  // A write stopped before its rollback journal held anything leaves that
  // journal standing, which a reader cannot tell from a write cut short; the
  // reads above played back and removed one that held a write.
  if (auto ended = store::remove_unplayed_journal(**held); !ended) return detail::sql_failure(std::move(ended.error()));
  return JournalDatabase{std::move(*held), std::move(*connection)};
}

// The companion must be a single valid path piece that names the same directory as
// target.state_dir_name; any other directory is refused before anything is opened.
Result<ForwardJournal> open_forward_journal(const ValidatedTarget& target, std::string_view companion_name) {
  const std::string companion(companion_name);
  if (!check_change_path(companion) || companion.find('/') != std::string::npos) {
    return detail::check_failure("the companion name is not one path piece");
  }
  const std::string state_path = join_path(target.path, target.state_dir_name);
  const std::string companion_path = join_path(target.path, companion);
  if (path_components(state_path) != path_components(companion_path)) return detail::check_failure("the companion is not the state directory");

  auto target_handle = open_journal_directory(target.path);
  if (!target_handle) return std::unexpected(std::move(target_handle.error()));
  auto target_identity = read_journal_dir_identity(target_handle->get());
  if (!target_identity) return std::unexpected(std::move(target_identity.error()));

  // The companion is created if missing and then opened readable without following a link, so a
  // symlink standing in its place fails.
  auto made = make_directory_if_missing(target_handle->get(), companion);
  if (!made) return std::unexpected(std::move(made.error()));
  auto companion_handle =
      os::open_directory(target_handle->get(), companion, os::DirectoryHandle::readable, os::Follow::no);
  if (!companion_handle) return detail::io_failure(companion_handle.error());
  // Only a newly made companion is narrowed to 0700 and synced, together with the target, so that
  // the new directory entry is made durable.
  if (*made) {
    if (auto moded = os::change_mode_fd(companion_handle->get(), 0700); !moded) return detail::io_failure(moded.error());
    if (auto s = sync_journal_directory(companion_handle->get()); !s) return std::unexpected(std::move(s.error()));
    if (auto s = sync_journal_directory(target_handle->get()); !s) return std::unexpected(std::move(s.error()));
  }
  auto companion_identity = read_journal_dir_identity(companion_handle->get());
  if (!companion_identity) return std::unexpected(std::move(companion_identity.error()));

  // The lock is taken after both identities are read and before the database is opened, so the
  // journal is only ever opened under the lock.
  auto lock = acquire_target_lock(join_path(target.path, target.state_dir_name));
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto database = open_forward_journal_db(companion_handle->get(), *target_identity);
  if (!database) return std::unexpected(std::move(database.error()));

  ForwardJournal journal(target.path, companion, std::move(*lock), std::move(*target_handle),
                         std::move(*companion_handle), *target_identity, *companion_identity,
                         std::move(database->store), std::move(database->connection));
  // Verifying right after construction catches a target or companion that was replaced between the
  // first open and taking the lock.
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(std::move(verified.error()));
  return journal;
}

// Reopens the target from its stored path and the companion by name under it, path-only and
// without following a link. Each device/inode pair must equal the one held; the call then finishes
// with verify_prefix_writer_lock on the held lock.
Status verify_target_identity(const ForwardJournal& journal) {
  auto target = open_journal_directory(journal.target_path());
  if (!target) return std::unexpected(std::move(target.error()));
  auto target_identity = read_journal_dir_identity(target->get());
  if (!target_identity) return std::unexpected(std::move(target_identity.error()));
  if (*target_identity != journal.target_identity()) return detail::check_failure("the target directory was replaced");
  auto companion =
      os::open_directory(target->get(), journal.companion_name(), os::DirectoryHandle::path_only, os::Follow::no);
  if (!companion) return detail::io_failure(companion.error());
  auto companion_identity = read_journal_dir_identity(companion->get());
  if (!companion_identity) return std::unexpected(std::move(companion_identity.error()));
  if (*companion_identity != journal.companion_identity()) {
    return detail::check_failure("the state directory was replaced");
  }
  return verify_prefix_writer_lock(journal.lock());
}

// Passes only when no operations row has active=1; a count of 1 or more is refused.
Status count_active_operations(ForwardJournal& journal) {
  auto count = pragma_integer(journal.connection(), "SELECT count(*) FROM operations WHERE active=1");
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != 0) return detail::check_failure("another operation is active");
  return {};
}

// Rebuilds the operations table as version 2. It creates the v2 table under a temporary name,
// copies every row, drops the old table, renames the new one, remakes the index and sets
// user_version 2. A row that breaks a v2 CHECK makes the INSERT fail. The function opens no
// transaction of its own.
Status migrate_journal_v2(store::StoreConnection& connection) {
  if (auto s = run_journal_sql(connection, kMigratingOperationsTable); !s) return s;
  if (auto s = run_journal_sql(connection,
                               "INSERT INTO migrating_operations SELECT * FROM operations; DROP TABLE operations; "
                               "ALTER TABLE migrating_operations RENAME TO operations;");
      !s) {
    return s;
  }
  // Dropping the old table also dropped its indexes, so the one-active index has to be made again
  // on the renamed table.
  if (auto s = run_journal_sql(connection, kOneActiveIndex.data()); !s) return s;
  return journal_user_version(connection, 2);
}

// Ends a caller's open transaction according to result. A failure rolls back, ignores any error
// from the rollback itself and hands back the original error; a success commits and then runs the
// store guard check.
Status end_sql_transaction(ForwardJournal& journal, Status result) {
  if (!result) {
    (void)store::execute_batch(journal.connection(), "ROLLBACK");
    return result;
  }
  if (auto committed = run_journal_sql(journal.connection(), "COMMIT"); !committed) return committed;
  return store::verify_store_guard(journal.store());
}

}  // namespace vss::forward
