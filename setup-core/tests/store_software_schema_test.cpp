/*
 * Tests check_store_schema on a prefix directory's records database. A writer turns an empty file
 * into version 2, and a reader leaves it absent and untouched. Version 1 is read as it stands by a
 * reader and migrated by a writer. Every other database is refused with recovery_required and kept
 * byte for byte: wrong marks, schema SQL that differs from the k* strings, or an owner row whose
 * text is not this directory's identity. Prefix makes a fresh directory and seeds files. Its check
 * opens the store through testing::open_store, runs the check with the prefix directory's
 * descriptor, and then verifies the store guard after a success.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "setup_core/store/held_store.hpp"
#include "setup_core/store/software_schema.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::store {
namespace {

using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// The CHECK on singleton lets the owner table hold at most one row.
const std::string kOwner =
    "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), root TEXT NOT NULL) STRICT";
const std::string kRecords =
    "CREATE TABLE records (kind TEXT NOT NULL CHECK(kind IN ('installation','preparation','removal','switch',"
    "'receipt')), command TEXT NOT NULL, version TEXT NOT NULL, payload BLOB NOT NULL, "
    "PRIMARY KEY(kind,command,version)) STRICT, WITHOUT ROWID";
// active is either 1 or NULL, and NULL exactly when outcome is set. The partial unique index below
// allows one active operation at a time.
const std::string kOperations =
    "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, active INTEGER CHECK(active=1), "
    "intent BLOB NOT NULL, outcome BLOB, CHECK((active IS NULL)=(outcome IS NOT NULL))) STRICT, WITHOUT ROWID";
const std::string kOneActive = "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL";

// Ordering by name gives the expected rows as one_active, operations, owner, records.
const std::string kSchemaQuery = "SELECT sql FROM sqlite_schema ORDER BY name";

// The owner text of a directory, spelled here without the code under test.
std::string owner_text(const std::string& path) {
  // Built from stat, device first and then inode, in the compact form write_identity_json
  // produces.
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return "{\"device\":" + std::to_string(st.st_dev) + ",\"inode\":" + std::to_string(st.st_ino) + "}";
}

std::string outcome(const Result<SoftwareSchema>& result) {
  if (!result) return "error: " + result.error().message;
  // A success holds either a version number or nothing, and nothing is shown as "absent".
  return *result ? "version " + std::to_string(**result) : "absent";
}

struct Prefix {
  TempDir dir;
  std::string path = dir / "p";
  std::string db = dir / "p/.kelvo-software/records.sqlite3";
  Prefix() {
    testing::make_dir(path);
    testing::make_dir(path + "/.kelvo-software");
  }
  // A store a reader can open: records.lock beside a zero-length database.
  void readable_empty() const {
    testing::write_file(path + "/.kelvo-software/records.lock", "", 0600);
    testing::write_file(db, "", 0600);
  }
  // A version-1 database made by the library's own file layer.
  void version_1(const std::string& records_text, const std::string& owner_root) const {
    readable_empty();
    // Sets the application_id and user_version marks together with the version-1 tables and owner
    // row.
    testing::build_file(db, kOwner + ";" + records_text + "; INSERT INTO owner VALUES (1,'" + owner_root +
                                "'); PRAGMA application_id=1515148370; PRAGMA user_version=1;");
  }
  // Runs the check the way the software store does and releases the store.
  Result<SoftwareSchema> check(bool writable) const {
    auto open = testing::open_store(path, ".kelvo-software", writable);
    if (!open) return runtime_error(RuntimeErrorKind::state_unavailable, "store did not open");
    os::UniqueFd prefix = testing::open_dir(path);
    auto result = check_store_schema(open->connection, prefix.get(), writable);
    if (result) {
      // A success is also checked against the store guard, so a check that changed files behind
      // the VFS would fail here.
      if (auto guard = verify_store_guard(*open->store); !guard) return std::unexpected(guard.error());
    }
    return result;
  }
};

TEST(SoftwareSchema, IdentityJsonIsCompactDeviceThenInode) {
  EXPECT_EQ(write_identity_json(Identity{0, 0}), "{\"device\":0,\"inode\":0}");
  EXPECT_EQ(write_identity_json(Identity{18446744073709551615ull, 42}),
            "{\"device\":18446744073709551615,\"inode\":42}");
  std::string out = "x";
  write_identity_json(Identity{7, 9}, out);
  EXPECT_EQ(out, "x{\"device\":7,\"inode\":9}");
}

TEST(SoftwareSchema, AWriterCreatesVersion2InAnEmptyDatabase) {
  Prefix p;
  EXPECT_EQ(outcome(p.check(true)), "version 2");
  // The new database uses the delete journal mode and exactly the expected schema text.
  EXPECT_EQ(testing::query_file(p.db, "PRAGMA application_id; PRAGMA user_version; PRAGMA journal_mode;"),
            (Rows{{"1515148370"}, {"2"}, {"delete"}}));
  EXPECT_EQ(testing::query_file(p.db, kSchemaQuery), (Rows{{kOneActive}, {kOperations}, {kOwner}, {kRecords}}));
  EXPECT_EQ(testing::query_file(p.db, "SELECT singleton, root, typeof(root) FROM owner"),
            (Rows{{"1", owner_text(p.path), "text"}}));
  // Opened again, by a writer and by a reader, it is recognised as it is.
  EXPECT_EQ(outcome(p.check(true)), "version 2");
  EXPECT_EQ(outcome(p.check(false)), "version 2");
}

TEST(SoftwareSchema, AReaderFindsNoStoreInAnEmptyDatabaseAndLeavesIt) {
  Prefix p;
  p.readable_empty();
  EXPECT_EQ(outcome(p.check(false)), "absent");
  // The reader created nothing: the file is still zero bytes.
  EXPECT_EQ(testing::read_file(p.db), "");
}

TEST(SoftwareSchema, Version1IsReadAsItIsAndMigratedByAWriter) {
  Prefix p;
  p.version_1(kRecords, owner_text(p.path));
  const std::string before = testing::read_file(p.db);
  EXPECT_EQ(outcome(p.check(false)), "version 1");
  // Reading version 1 changed no byte of the file.
  EXPECT_EQ(testing::read_file(p.db), before);

  EXPECT_EQ(outcome(p.check(true)), "version 2");
  // Migration adds the operations table and its index and raises user_version to 2, keeping the
  // original owner root.
  EXPECT_EQ(testing::query_file(p.db, kSchemaQuery), (Rows{{kOneActive}, {kOperations}, {kOwner}, {kRecords}}));
  EXPECT_EQ(testing::query_file(p.db, "PRAGMA user_version; SELECT root FROM owner"),
            (Rows{{"2"}, {owner_text(p.path)}}));
}

TEST(SoftwareSchema, RefusesEveryDatabaseThatIsNotExactlyItsOwn) {
  struct Case {
    std::string label;
    std::string sql;  // run on a fresh file after the owner row is known
    bool owner_row = true;
  };
  const std::vector<Case> cases = {
      {"records without STRICT",
       kOwner + ";" + kRecords.substr(0, kRecords.size() - std::string(" STRICT, WITHOUT ROWID").size()) +
           " WITHOUT ROWID; PRAGMA application_id=1515148370; PRAGMA user_version=1;"},
      {"version 2 tables marked version 1",
       kOwner + ";" + kRecords + ";" + kOperations + ";" + kOneActive +
           "; PRAGMA application_id=1515148370; PRAGMA user_version=1;"},
      {"version 1 tables marked version 2",
       kOwner + ";" + kRecords + "; PRAGMA application_id=1515148370; PRAGMA user_version=2;"},
      {"version 2 with an extra index",
       kOwner + ";" + kRecords + ";" + kOperations + ";" + kOneActive +
           "; CREATE INDEX extra ON operations(digest); PRAGMA application_id=1515148370; PRAGMA user_version=2;"},
      {"another application",
       kOwner + ";" + kRecords + "; PRAGMA application_id=1515148371; PRAGMA user_version=1;"},
      {"no application id with tables", kOwner + ";" + kRecords + "; PRAGMA user_version=1;"},
      {"tables but no marks", "CREATE TABLE other (x);"},
      {"no owner row", kOwner + ";" + kRecords + "; PRAGMA application_id=1515148370; PRAGMA user_version=1;",
       false},
      {"future version",
       kOwner + ";" + kRecords + ";" + kOperations + ";" + kOneActive +
           "; PRAGMA application_id=1515148370; PRAGMA user_version=3;"},
  };
  for (const Case& c : cases) {
    // Each case runs for a reader and for a writer, each on a fresh prefix.
    for (bool writable : {false, true}) {
      Prefix p;
      p.readable_empty();
      // An owner row is added only when the SQL creates an owner table and the case asks for one.
      testing::build_file(p.db, c.sql + (c.owner_row && c.sql.find("owner") != std::string::npos
                                             ? " INSERT INTO owner VALUES (1,'" + owner_text(p.path) + "');"
                                             : ""));
      const std::string before = testing::read_file(p.db);
      auto checked = p.check(writable);
      ASSERT_FALSE(checked) << c.label << (writable ? " (writer)" : " (reader)");
      EXPECT_EQ(checked.error().message, kSoftwareStoreMessage) << c.label;
      EXPECT_EQ(checked.error().kind, RuntimeErrorKind::recovery_required) << c.label;
      // Even a writer leaves a refused file byte for byte as it was.
      EXPECT_EQ(testing::read_file(p.db), before) << c.label;
    }
  }
}

TEST(SoftwareSchema, RefusesAStoreThatBelongsToAnotherPrefix) {
  Prefix origin;
  ASSERT_EQ(outcome(origin.check(true)), "version 2");
  struct Case {
    std::string label;
    std::string root;
  };
  Prefix moved;
  const std::vector<Case> cases = {
      {"copied from another prefix", owner_text(origin.path)},
      {"owner text with a space", "{\"device\": " + owner_text(moved.path).substr(10)},
      {"owner members swapped", "{\"inode\":1,\"device\":1}"},
  };
  for (const Case& c : cases) {
    for (bool writable : {false, true}) {
      Prefix p;
      p.readable_empty();
      // Starts from origin's valid version-2 file and rewrites only the owner root, through a
      // plain sqlite3 connection.
      testing::write_file(p.db, testing::read_file(origin.db), 0600);
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(p.db.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* update = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE owner SET root=?1", -1, &update, nullptr), SQLITE_OK);
      sqlite3_bind_text(update, 1, c.root.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
      sqlite3_finalize(update);
      sqlite3_close(db);
      auto checked = p.check(writable);
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error().message, kSoftwareStoreMessage) << c.label;
    }
  }
}

}  // namespace
}  // namespace vss::store
