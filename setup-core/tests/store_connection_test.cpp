#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "setup_core/store/connection.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::store {
namespace {

using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Only SQLITE_LIMIT_LENGTH differs between users; the two software_store cases share a value and
// differ only in being writer or reader.
TEST(StoreConnection, EveryConnectionCarriesItsUsersSettings) {
  struct Case {
    StoreUser user;
    bool writable;
    int longest_value;
  };
  const std::vector<Case> cases = {{StoreUser::software_store, true, 17825792},
                                   {StoreUser::software_store, false, 17825792},
                                   {StoreUser::forward_journal, true, 34603008}};
  for (const Case& c : cases) {
    // The label is the only thing in a failure message that tells the cases apart, so it joins the
    // length limit and the access mode.
    const std::string label = std::to_string(c.longest_value) + (c.writable ? " writer" : " reader");
    TempDir dir;
    testing::make_dir(dir / "s");
    // The lock and database files are made beforehand because a reader does not create
    // records.lock: holding without it is refused, as the held-store tests show.
    testing::write_file(dir / "s/records.lock", "", 0600);
    testing::write_file(dir / "s/records.sqlite3", "", 0600);
    auto held = testing::hold(dir.path(), "s", c.writable);
    ASSERT_TRUE(held) << label;
    auto connection = open_configured_connection(**held, c.user, c.writable);
    ASSERT_TRUE(connection) << label << ": " << connection.error().description;
    sqlite3* db = connection->get();
    // SQLite reports the held store's key-based VFS path, not the directory on disk, so the file
    // is reached through the held store.
    EXPECT_EQ(std::string(sqlite3_db_filename(db, "main")), (*held)->key() + "/records.sqlite3") << label;
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), c.writable ? 0 : 1) << label;
    const std::vector<std::pair<int, int>> limits = {
        {SQLITE_LIMIT_LENGTH, c.longest_value}, {SQLITE_LIMIT_SQL_LENGTH, 65536},
        {SQLITE_LIMIT_COLUMN, 16},              {SQLITE_LIMIT_EXPR_DEPTH, 100},
        {SQLITE_LIMIT_ATTACHED, 0},             {SQLITE_LIMIT_TRIGGER_DEPTH, 0},
        {SQLITE_LIMIT_WORKER_THREADS, 0}};
    for (const auto& [limit, value] : limits) {
      // A negative new value makes sqlite3_limit only report the current limit.
      EXPECT_EQ(sqlite3_limit(db, limit, -1), value) << label << " limit " << limit;
    }
    for (const auto& [option, value] : std::vector<std::pair<int, int>>{{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                                                         {SQLITE_DBCONFIG_DEFENSIVE, 1}}) {
      int now = -1;
      // Passing -1 reads the option without changing it.
      ASSERT_EQ(sqlite3_db_config(db, option, -1, &now), SQLITE_OK);
      EXPECT_EQ(now, value) << label << " option " << option;
    }
    EXPECT_EQ(testing::query(db, "PRAGMA temp_store; PRAGMA cache_size;"), (Rows{{"2"}, {"-2048"}}))
        << label;
    // Extended result codes are on: a constraint failure names its kind.
    if (c.writable) {
      // Only a writer can create the table this check needs.
      ASSERT_TRUE(testing::query(db, "CREATE TABLE t (v INTEGER NOT NULL)"));
      EXPECT_NE(sqlite3_exec(db, "INSERT INTO t VALUES (NULL)", nullptr, nullptr, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_extended_errcode(db), SQLITE_CONSTRAINT_NOTNULL) << label;
    }
    // No attached database can bring in a file the VFS does not guard.
    EXPECT_FALSE(testing::query(db, "ATTACH DATABASE 'other' AS o")) << label;
  }
}

TEST(StoreConnection, StatementsBindValuesAndNeverSpliceThem) {
  TempDir dir;
  testing::make_dir(dir / "s");
  auto open = testing::open_store(dir.path(), "s", true);
  ASSERT_TRUE(open);
  // STRICT makes the typeof check below meaningful: a column value keeps the type it was bound
  // with.
  ASSERT_TRUE(execute_batch(open->connection, "CREATE TABLE t (k TEXT, v BLOB NOT NULL) STRICT"));
  // Spliced into the SQL, this text would close the literal and drop the table; bound, it is
  // stored as plain text.
  const std::string hostile = "x'); DROP TABLE t; --";
  {
    auto insert = Statement::prepare(open->connection, "INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, hostile));
    // An empty string bound as a blob still yields a blob of length zero, not NULL, so the NOT
    // NULL column accepts it.
    ASSERT_TRUE(insert->bind_blob(2, ""));
    auto done = insert->step();
    ASSERT_TRUE(done);
    // step yields false once the statement has finished and produced no row.
    EXPECT_FALSE(*done);
  }
  EXPECT_EQ(testing::query(open->connection.get(), "SELECT k, typeof(v), length(v) FROM t"),
            (Rows{{hostile, "blob", "0"}}));
  auto text = query_text(open->connection, "SELECT k FROM t");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, hostile);
  // query_integer fails on a text column rather than converting it.
  EXPECT_FALSE(query_integer(open->connection, "SELECT k FROM t"));
  // query_text fails when the query returns no row.
  EXPECT_FALSE(query_text(open->connection, "SELECT k FROM t WHERE 0"));
  // One statement per prepared text: a second would never run.
  EXPECT_TRUE(Statement::prepare(open->connection, "SELECT 1;"));
  // A trailing semicolon or whitespace still counts as one statement.
  EXPECT_TRUE(Statement::prepare(open->connection, "SELECT 1 \n"));
  auto two = Statement::prepare(open->connection, "DELETE FROM t; DROP TABLE t");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().description.find("more than one statement"), std::string::npos) << two.error().description;
  // The count still being one shows that the refused text's DELETE never ran.
  EXPECT_EQ(testing::query(open->connection.get(), "SELECT count(*) FROM t"), (Rows{{"1"}}));
  auto broken = Statement::prepare(open->connection, "SELECT x FROM nowhere");
  ASSERT_FALSE(broken);
  // Preparation errors carry SQLite's own message.
  EXPECT_NE(broken.error().description.find("no such table"), std::string::npos) << broken.error().description;
}

}  // namespace
}  // namespace vss::store
