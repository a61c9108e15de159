/*
 * Creates, checks and upgrades the SQLite schema of the software store, and ties each store to the
 * prefix it was made for. check_store_schema is the entry point. It reads the store's application
 * id, user version and schema text, then does one of three things: builds a fresh schema in an
 * empty store, accepts an exact version 1 or version 2 layout, or fails. Layouts are known only as
 * the literal CREATE texts below, so creating and checking share the same macros. The owner row
 * records the identity of the prefix directory, and a store found over any other prefix is
 * refused.
 */
#include "setup_core/store/software_schema.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "setup_core/os/error_cause.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::store {
namespace {

// Executed exactly as written: SQLite keeps these texts and the check
// compares them byte for byte.
#define VSS_OWNER_TABLE \
  "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), root TEXT NOT NULL) STRICT"
#define VSS_RECORDS_TABLE                                                                                     \
  "CREATE TABLE records (kind TEXT NOT NULL CHECK(kind IN ('installation','preparation','removal','switch'," \
  "'receipt')), command TEXT NOT NULL, version TEXT NOT NULL, payload BLOB NOT NULL, "                       \
  "PRIMARY KEY(kind,command,version)) STRICT, WITHOUT ROWID"
#define VSS_OPERATIONS_TABLE                                                                          \
  "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, active INTEGER CHECK(active=1), " \
  "intent BLOB NOT NULL, outcome BLOB, CHECK((active IS NULL)=(outcome IS NOT NULL))) STRICT, WITHOUT ROWID"
#define VSS_ONE_ACTIVE_INDEX "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL"

// Texts are kept in the order sqlite_schema sorts them by name: owner and records here;
// one_active, operations, owner and records below. read_schema_rows returns rows ORDER BY name,
// and rows_equal compares them position by position.
constexpr std::array<std::string_view, 2> kVersion1Rows = {VSS_OWNER_TABLE, VSS_RECORDS_TABLE};
constexpr std::array<std::string_view, 4> kVersion2Rows = {VSS_ONE_ACTIVE_INDEX, VSS_OPERATIONS_TABLE,
                                                           VSS_OWNER_TABLE, VSS_RECORDS_TABLE};

// Both wrap a fault as the software-store error. The form with no argument is used where the store
// holds unexpected content rather than where a call failed.
std::unexpected<RuntimeError> fail(StoreFault cause) { return std::unexpected(software_store_error(std::move(cause))); }
std::unexpected<RuntimeError> fail() { return std::unexpected(software_store_error()); }

// Equal only when both the count and each text in order match, so an extra table or index makes
// the store unrecognised.
template <std::size_t N>
bool rows_equal(const std::vector<std::string>& rows, const std::array<std::string_view, N>& expected) {
  if (rows.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i] != expected[i]) return false;
  }
  return true;
}

// Collects the sql column of every schema object, tables and indexes alike. step yields false once
// rows run out, which returns the collected list. A row with no text is reported as a fault rather
// than skipped.
StoreResult<std::vector<std::string>> read_schema_rows(StoreConnection& connection) {
  auto statement = Statement::prepare(connection, "SELECT sql FROM sqlite_schema ORDER BY name");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::string> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    auto text = statement->column_text(0);
    if (!text) return std::unexpected(os::text_cause("a schema row has no text"));
    rows.push_back(std::move(*text));
  }
}

// Runs one or more statements and turns any failure into a software-store error.
Status run(StoreConnection& connection, SqlText sql) {
  if (auto done = execute_batch(connection, sql); !done) return fail(std::move(done.error()));
  return {};
}

Status create_schema(StoreConnection& connection, const std::string& owner_root) {
  if (auto s = set_store_pragmas(connection); !s) return s;
  if (auto s = run(connection, "BEGIN IMMEDIATE"); !s) return s;
  if (auto s = run(connection, VSS_OWNER_TABLE); !s) return s;
  if (auto s = run(connection, VSS_RECORDS_TABLE); !s) return s;
  if (auto s = run(connection, VSS_OPERATIONS_TABLE); !s) return s;
  if (auto s = run(connection, VSS_ONE_ACTIVE_INDEX); !s) return s;
  auto insert = Statement::prepare(connection, "INSERT INTO owner VALUES (1,?1)");
  if (!insert) return fail(std::move(insert.error()));
  if (auto bound = insert->bind_text(1, owner_root); !bound) return fail(std::move(bound.error()));
  if (auto stepped = insert->step(); !stepped) return fail(std::move(stepped.error()));
  // Stamps the id and version that a later check_store_schema reads back and compares.
  if (auto s = run(connection, "PRAGMA application_id=1515148370"); !s) return s;
  if (auto s = run(connection, "PRAGMA user_version=2"); !s) return s;
  return run(connection, "COMMIT");
}

// Adds only what version 2 has beyond version 1, the operations table and its one_active index,
// and raises user_version inside the same transaction. A layout between the two would fail the
// exact-row check.
Status migrate_version_1(StoreConnection& connection) {
  if (auto s = run(connection, "BEGIN IMMEDIATE"); !s) return s;
  if (auto s = run(connection, VSS_OPERATIONS_TABLE); !s) return s;
  if (auto s = run(connection, VSS_ONE_ACTIVE_INDEX); !s) return s;
  if (auto s = run(connection, "PRAGMA user_version=2"); !s) return s;
  return run(connection, "COMMIT");
}

}  // namespace

Status set_store_pragmas(StoreConnection& connection) {
  auto mode = query_text(connection, "PRAGMA journal_mode=DELETE");
  if (!mode) return fail(std::move(mode.error()));
  if (*mode != "delete") return fail();
  return run(connection, "PRAGMA synchronous=EXTRA; PRAGMA max_page_count=65536;");
}

StoreResult<std::string> read_owner_root(StoreConnection& connection) {
  return query_text(connection, "SELECT root FROM owner WHERE singleton=1");
}

// prefix is the open prefix directory. writable decides whether an empty store is created and a
// version 1 store migrated.
Result<SoftwareSchema> check_store_schema(StoreConnection& connection, int prefix, bool writable) {
  auto application_id = query_integer(connection, "PRAGMA application_id");
  if (!application_id) return fail(std::move(application_id.error()));
  auto user_version = query_integer(connection, "PRAGMA user_version");
  if (!user_version) return fail(std::move(user_version.error()));
  auto rows = read_schema_rows(connection);
  if (!rows) return fail(std::move(rows.error()));

  // The owner root is the JSON form of the prefix directory's identity, read from the descriptor.
  // A store whose owner row holds another identity fails the comparison below.
  auto prefix_identity = read_fd_identity(prefix);
  if (!prefix_identity) return fail(os::os_cause(prefix_identity.error()));
  const std::string owner_root = write_identity_json(*prefix_identity);

  // No id, no version and no objects means a new store. A read-only open reports it with a default
  // SoftwareSchema and creates nothing.
  if (*application_id == 0 && *user_version == 0 && rows->empty()) {
    if (!writable) return SoftwareSchema();
    if (auto created = create_schema(connection, owner_root); !created) return std::unexpected(created.error());
    return SoftwareSchema(kSoftwareStoreSchemaVersion);
  }

  // Any other state needs this store's id plus a version whose schema text matches exactly;
  // version 1 with version 2's rows, or the reverse, fails too.
  const bool ours = *application_id == kSoftwareStoreApplicationId;
  const bool version_1 = ours && *user_version == 1 && rows_equal(*rows, kVersion1Rows);
  const bool version_2 = ours && *user_version == 2 && rows_equal(*rows, kVersion2Rows);
  if (!version_1 && !version_2) return fail();

  auto root = read_owner_root(connection);
  if (!root) return fail(std::move(root.error()));
  // The owner row is read only after the layout matched, so the owner table is known to exist
  // here.
  if (*root != owner_root) return fail();

  if (!writable) return SoftwareSchema(static_cast<int>(*user_version));
  if (auto s = set_store_pragmas(connection); !s) return std::unexpected(s.error());
  if (version_1) {
    if (auto migrated = migrate_version_1(connection); !migrated) return std::unexpected(migrated.error());
  }
  return SoftwareSchema(kSoftwareStoreSchemaVersion);
}

}  // namespace vss::store
