/*
 * Tests the forward journal's on-disk store under the target's state directory: the first open
 * makes a 0700 directory holding an empty lock file and an SQLite database with fixed schema text
 * at version 1. Preparing the first two-step operation migrates it to version 2 with its rows
 * intact. Copied state opens, but extra entries, altered schemas, bad companion names, a second
 * open and a replaced lock, state directory or target are refused. The fixture reads the database
 * file directly with query_file to check what the journal wrote.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "support/forward_target.hpp"
#include "support/journal_error.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::forward {
namespace {

using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

class ForwardJournalDb : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_dir(target()); }
  [[nodiscard]] std::string target() const { return dir / "target"; }
  [[nodiscard]] std::string state() const { return target() + "/" + testing::kStateDir; }
  [[nodiscard]] std::string database() const { return state() + "/forward/records.sqlite3"; }
  // Runs SQL on the database file apart from the journal's own connection; on failure the test is
  // marked failed and empty rows are returned.
  [[nodiscard]] Rows witness(const std::string& sql) const {
    auto rows = testing::query_file(database(), sql);
    EXPECT_TRUE(rows) << sql;
    return rows ? *rows : Rows{};
  }

  testing::MemoryTempDir memory;
  TempDir dir;
};

using testing::expect_journal_error;

// Formats the path's device and inode as "[dev,ino]", the text the owner row's identity blob must
// read as.
std::string identity_text(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return "[" + std::to_string(st.st_dev) + "," + std::to_string(st.st_ino) + "]";
}

// The journal is closed at the end of its block before the directory is inspected.
TEST_F(ForwardJournalDb, FirstOpenCreatesAVersionOneJournalOwnedByTheTarget) {
  {
    auto journal = testing::open_journal(target());
    ASSERT_TRUE(journal) << journal.error().message;
  }
  EXPECT_EQ(testing::mode_of(state()), 0700);
  EXPECT_EQ(testing::read_file(state() + "/forward/records.lock"), "");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(state() + "/forward")) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  // Only these two names may exist, so no write-ahead log or rollback journal is left once the
  // journal is closed.
  EXPECT_EQ(names, (std::vector<std::string>{"records.lock", "records.sqlite3"}));
  EXPECT_EQ(witness("PRAGMA application_id"), (Rows{{"1515144791"}}));
  EXPECT_EQ(witness("PRAGMA user_version"), (Rows{{"1"}}));
  // The schema must match the stored constants byte for byte, one row per table or index.
  EXPECT_EQ(witness("SELECT name, sql FROM sqlite_schema ORDER BY name"),
            (Rows{{"changes", std::string(kChangesTable)},
                  {"one_active", std::string(kOneActiveIndex)},
                  {"operations", std::string(kOperationsTableV1)},
                  {"owner", std::string(kOwnerTable)}}));
  EXPECT_EQ(witness("SELECT singleton, CAST(identity AS TEXT), typeof(identity) FROM owner"),
            (Rows{{"1", identity_text(target()), "blob"}}));
  EXPECT_EQ(witness("PRAGMA integrity_check"), (Rows{{"ok"}}));

  // Reopening recognises it and changes nothing.
  auto again = testing::open_journal(target());
  ASSERT_TRUE(again) << again.error().message;
}

// A one-step operation leaves the database at version 1; only preparing a two-step operation
// raises it.
TEST_F(ForwardJournalDb, TheFirstTwoStepOperationMigratesToVersionTwoKeepingEveryRow) {
  const Admission one_step = testing::request_for("one");
  const Admission two_step = testing::request_for("two");
  {
    auto journal = testing::open_journal(target());
    ASSERT_TRUE(journal);
    auto done = testing::run_to_end(*journal, one_step, {});
    ASSERT_TRUE(done) << done.error().message;
  }
  EXPECT_EQ(witness("PRAGMA user_version"), (Rows{{"1"}})) << "a one-step operation keeps version 1";
  {
    auto journal = testing::open_journal(target());
    ASSERT_TRUE(journal);
    auto prepared = prepare_operation(*journal, two_step, json::Value(json::Object()), {});
    ASSERT_TRUE(prepared) << prepared.error().message;
  }
  EXPECT_EQ(witness("PRAGMA user_version"), (Rows{{"2"}}));
  EXPECT_EQ(witness("SELECT sql FROM sqlite_schema WHERE name='operations'"), (Rows{{std::string(kOperationsTableV2)}}));
  EXPECT_EQ(witness("SELECT sql FROM sqlite_schema WHERE name='one_active'"), (Rows{{std::string(kOneActiveIndex)}}));
  // The completed row keeps its phase with active NULL, and the newly prepared row is the active
  // one.
  EXPECT_EQ(witness("SELECT id, phase, active FROM operations ORDER BY id"),
            (Rows{{"one", "completed", "NULL"}, {"two", "prepared", "1"}}));
  EXPECT_EQ(witness("PRAGMA integrity_check"), (Rows{{"ok"}}));
  auto reopened = testing::open_journal(target());
  ASSERT_TRUE(reopened) << "a version 2 journal is recognised: " << reopened.error().message;
}

// The owner row still names the original target's device and inode, yet the copy opens.
TEST_F(ForwardJournalDb, AJournalInACopiedTargetOpensAndOneWithForeignEntriesIsRefused) {
  { ASSERT_TRUE(testing::open_journal(target())); }
  // The state directory copied into another directory, as a target put back
  // from a copy holds it: the journal is found only inside its target, so it
  // is that target's whatever identity its owner row names.
  const std::string other = dir / "other";
  testing::make_dir(other);
  std::filesystem::copy(state(), other + "/" + testing::kStateDir, std::filesystem::copy_options::recursive);
  auto copied = testing::open_journal(other);
  ASSERT_TRUE(copied) << copied.error().message;

  struct Case {
    const char* name;
    void (*make)(const std::string& forward);
  };
  // Each case adds one foreign entry to the forward directory, and every one must be refused.
  const Case cases[] = {
      {"write-ahead log", [](const std::string& f) { testing::write_file(f + "/records.sqlite3-wal", ""); }},
      {"a directory", [](const std::string& f) { testing::make_dir(f + "/records.sqlite3-journal"); }},
      {"another name", [](const std::string& f) { testing::write_file(f + "/notes", "x"); }},
      {"a link", [](const std::string& f) { testing::make_link("records.sqlite3", f + "/records.sqlite3-journal"); }},
  };
  for (const Case& c : cases) {
    const std::string forward = state() + "/forward";
    c.make(forward);
    auto opened = testing::open_journal(target());
    ASSERT_FALSE(opened) << c.name;
    expect_journal_error(opened.error(), c.name);
    // Removing all three candidate names clears whichever entry the case made, including the link
    // named records.sqlite3-journal.
    std::filesystem::remove_all(forward + "/records.sqlite3-wal");
    std::filesystem::remove_all(forward + "/records.sqlite3-journal");
    std::filesystem::remove_all(forward + "/notes");
    ASSERT_TRUE(testing::open_journal(target())) << c.name << ": reopens once the entry is gone";
  }
}

// Each case edits the database, expects the open to be refused, then writes back the saved bytes
// so the next case starts valid.
TEST_F(ForwardJournalDb, ForeignOrDamagedSchemasAreRefused) {
  { ASSERT_TRUE(testing::open_journal(target())); }
  const std::string database = this->database();
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"wrong application id", "PRAGMA application_id=1"},
      {"unknown version", "PRAGMA user_version=3"},
      {"version 2 marks on a version 1 schema", "PRAGMA user_version=2"},
      {"an extra table", "CREATE TABLE extra (x INTEGER)"},
      {"an owner that is no identity", "UPDATE owner SET identity=CAST('[1]' AS BLOB)"},
  };
  const std::string saved = testing::read_file(database);
  for (const Case& c : cases) {
    testing::build_file(database, c.sql);
    auto opened = testing::open_journal(target());
    ASSERT_FALSE(opened) << c.name;
    expect_journal_error(opened.error(), c.name);
    testing::write_file(database, saved, 0644);
  }
}

// Each name in the list is refused as a companion directory name. The first open with kStateDir
// succeeds, and while it is held a second open fails as lock_unavailable.
TEST_F(ForwardJournalDb, CompanionNameAndLockRefusals) {
  const ValidatedTarget validated = testing::target_at(target());
  for (const char* name : {"other", "a/b", "..", "", ".vexlor-setup-system/"}) {
    auto opened = open_forward_journal(validated, name);
    ASSERT_FALSE(opened) << name;
    expect_journal_error(opened.error(), name);
  }
  auto first = open_forward_journal(validated, testing::kStateDir);
  ASSERT_TRUE(first) << first.error().message;
  auto second = open_forward_journal(validated, testing::kStateDir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, RuntimeErrorKind::lock_unavailable) << second.error().message;
}

// verify_target_identity passes while the held lock, state directory and target are the ones now
// at their names. Swapping any of them fails the check, and putting one back makes it pass again.
TEST_F(ForwardJournalDb, ReplacedTargetStateDirectoryOrLockFailsTheIdentityCheck) {
  auto journal = testing::open_journal(target());
  ASSERT_TRUE(journal);
  ASSERT_TRUE(verify_target_identity(*journal));

  const std::string lock = state() + "/target.lock";
  // The renamed lock keeps its inode under another name, while the new empty file at the lock's
  // name is a different inode.
  std::filesystem::rename(lock, lock + ".old");
  testing::write_file(lock, "");
  auto replaced_lock = verify_target_identity(*journal);
  ASSERT_FALSE(replaced_lock);
  EXPECT_EQ(replaced_lock.error().message, "the prefix writer lock was replaced");
  std::filesystem::rename(lock + ".old", lock);
  ASSERT_TRUE(verify_target_identity(*journal));

  std::filesystem::rename(state(), state() + ".moved");
  testing::make_dir(state());
  auto replaced_state = verify_target_identity(*journal);
  ASSERT_FALSE(replaced_state);
  expect_journal_error(replaced_state.error(), "state directory replaced");
  std::filesystem::remove(state());
  std::filesystem::rename(state() + ".moved", state());
  ASSERT_TRUE(verify_target_identity(*journal));

  std::filesystem::rename(target(), target() + ".moved");
  testing::make_dir(target());
  auto replaced_target = verify_target_identity(*journal);
  ASSERT_FALSE(replaced_target);
  expect_journal_error(replaced_target.error(), "target replaced");
}

// end_sql_transaction hands back the failure it was given unchanged, even when its own ROLLBACK
// fails because no transaction is open.
TEST_F(ForwardJournalDb, EndSqlTransactionReturnsTheFailureItWasGivenEvenWhenRollbackFails) {
  auto journal = testing::open_journal(target());
  ASSERT_TRUE(journal);
  // No transaction is open, so ROLLBACK itself fails.
  auto ended = end_sql_transaction(*journal, std::unexpected(RuntimeError(RuntimeErrorKind::stale, "given")));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "given");
  // The insert inside an open transaction must fail; ending that transaction with a success result
  // must still succeed.
  ASSERT_TRUE(run_journal_sql(journal->connection(), "BEGIN IMMEDIATE"));
  ASSERT_TRUE(run_journal_sql(journal->connection(), "INSERT INTO owner VALUES (2, x'00')").has_value() == false);
  ASSERT_TRUE(end_sql_transaction(*journal, {}));
}

}  // namespace
}  // namespace vss::forward
