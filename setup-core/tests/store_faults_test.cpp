// I/O faults and crashes in the middle of store transactions: whatever call
// fails, the database reopens intact, holding either everything the
// transaction wrote or nothing of it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/store/software_schema.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::store {
namespace {

using testing::MemoryTempDir;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Touches many pages: deletes, updates and inserts enough rows to spill
// across the page cache and grow the file.
const char* const kTransaction =
    "BEGIN IMMEDIATE;"
    "DELETE FROM t WHERE k % 3 = 0;"
    "UPDATE t SET v = v + 1000000, pad = randomblob(300) WHERE k % 3 = 1;"
    "WITH RECURSIVE c(x) AS (SELECT 1000 UNION ALL SELECT x + 1 FROM c WHERE x < 1299)"
    " INSERT INTO t SELECT x, x, randomblob(600) FROM c;"
    "COMMIT;";
const char* const kSummary = "SELECT count(*), sum(v) FROM t";

// These tests run a transaction once per fault point; on a memory file
// system the syncs cost nothing, so every point can be tried. Elsewhere the
// system's temporary directory serves as usual.
struct FaultFixture {
  MemoryTempDir memory;
  TempDir dir;
  std::string db = dir / "forward/records.sqlite3";
  std::string baseline;
  Rows before;
  Rows after;

  FaultFixture() {
    testing::make_dir(dir / "forward");
    {
      auto open = testing::open_store(dir.path(), "forward", true);
      EXPECT_TRUE(open);
      EXPECT_TRUE(testing::query(open->connection.get(),
                                 "PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA;"
                                 "CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER, pad BLOB);"
                                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200)"
                                 " INSERT INTO t SELECT x, x, randomblob(300) FROM c;"));
    }
    baseline = testing::read_file(db);
    before = summary();
    run(false);
    after = summary();
    EXPECT_NE(before, after);
  }

  void reset() const {
    (void)::unlink((dir / "forward/records.sqlite3-journal").c_str());
    testing::write_file(db, baseline, 0600);
  }

  // Opens the store, runs the transaction, closes; false when it failed.
  bool run(bool quiet) const {
    auto held = testing::hold(dir.path(), "forward", true);
    if (!held) return false;
    auto connection = open_configured_connection(**held, StoreUser::forward_journal, true);
    if (!connection) return false;
    const bool done = sqlite3_exec(connection->get(), kTransaction, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!quiet) {
      EXPECT_TRUE(done);
    }
    return done;
  }

  // Reopens without faults: the database must be whole and in one of the two states.
  Rows summary() const {
    auto open = testing::open_store(dir.path(), "forward", true);
    if (!open) return {};
    auto integrity = testing::query(open->connection.get(), "PRAGMA integrity_check");
    EXPECT_EQ(integrity, (Rows{{"ok"}}));
    auto rows = testing::query(open->connection.get(), kSummary);
    EXPECT_TRUE(rows);
    EXPECT_TRUE(verify_store_guard(*open->store));
    return rows ? *rows : Rows{};
  }
};

TEST(StoreFaults, AnyFailedCallLeavesTheDatabaseWholeAndAllOrNothing) {
  FaultFixture f;
  f.reset();
  const std::uint64_t start = os::layer_call_count();
  ASSERT_TRUE(f.run(false));
  const std::uint64_t calls = os::layer_call_count() - start;
  ASSERT_GT(calls, 100u);
  int failed = 0;
  for (std::uint64_t n = 1; n <= calls; ++n) {
    f.reset();
    bool done = false;
    {
      os::ScopedFault fault(os::FaultPlan{.call = os::Call::any, .nth = n, .error = EIO});
      done = f.run(true);
    }
    failed += done ? 0 : 1;
    const Rows now = f.summary();
    if (done) {
      ASSERT_EQ(now, f.after) << "fault at call " << n << " of " << calls << " reported success";
    } else {
      ASSERT_TRUE(now == f.before || now == f.after) << "fault at call " << n << " of " << calls;
    }
  }
  EXPECT_GT(failed, 0);
}

TEST(StoreFaults, ACrashAtAnyCallLeavesTheDatabaseWholeAndAllOrNothing) {
  FaultFixture f;
  f.reset();
  const std::uint64_t start = os::layer_call_count();
  ASSERT_TRUE(f.run(false));
  const std::uint64_t calls = os::layer_call_count() - start;
  int crashed = 0;
  // Every seventh call keeps the forks few; the failing variant above covers every call.
  for (std::uint64_t n = 1; n <= calls; n += 7) {
    f.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      os::arm_fault(os::FaultPlan{.call = os::Call::any, .nth = n, .action = os::FaultAction::exit_process});
      _exit(f.run(true) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    crashed += WEXITSTATUS(status) == 86 ? 1 : 0;
    const Rows now = f.summary();
    ASSERT_TRUE(now == f.before || now == f.after) << "crash at call " << n << " of " << calls;
  }
  EXPECT_GT(crashed, 0);
}

TEST(StoreFaults, AFailedSchemaCreationLeavesTheDatabaseEmpty) {
  MemoryTempDir memory;
  TempDir dir;
  testing::make_dir(dir / "p");
  testing::make_dir(dir / "p/.kelvo-software");
  const std::string db = dir / "p/.kelvo-software/records.sqlite3";
  auto create = [&](bool expect_success) {
    auto held = testing::hold(dir / "p", ".kelvo-software", true);
    if (!held) return false;
    auto connection = open_configured_connection(**held, StoreUser::software_store, true);
    if (!connection) return false;
    auto prefix = os::open_directory(os::kWorkingDirectory, dir / "p", os::DirectoryHandle::path_only);
    if (!prefix) return false;
    auto checked = check_store_schema(*connection, prefix->get(), true);
    if (expect_success) {
      EXPECT_TRUE(checked);
    }
    return checked.has_value();
  };
  const std::uint64_t start = os::layer_call_count();
  ASSERT_TRUE(create(true));
  const std::uint64_t calls = os::layer_call_count() - start;
  for (std::uint64_t n = 1; n <= calls; ++n) {
    (void)::unlink(db.c_str());
    (void)::unlink((db + "-journal").c_str());
    bool done = false;
    {
      os::ScopedFault fault(os::FaultPlan{.call = os::Call::any, .nth = n, .error = EIO});
      done = create(false);
    }
    if (!testing::exists(db)) {
      // Failed before the database was made: the software store sees no store.
      EXPECT_FALSE(done) << "fault at call " << n;
      continue;
    }
    // A writer's connection, so that a journal left hot is played back; the
    // check itself only reads.
    auto open = testing::open_store(dir / "p", ".kelvo-software", true);
    ASSERT_TRUE(open) << "fault at call " << n;
    EXPECT_EQ(testing::query(open->connection.get(), "PRAGMA integrity_check"), (Rows{{"ok"}})) << n;
    os::UniqueFd prefix = testing::open_dir(dir / "p");
    auto checked = check_store_schema(open->connection, prefix.get(), false);
    ASSERT_TRUE(checked) << "fault at call " << n << ": " << checked.error().message;
    if (done) {
      EXPECT_EQ(*checked, SoftwareSchema(2)) << "fault at call " << n;
    } else {
      EXPECT_TRUE(*checked == SoftwareSchema() || *checked == SoftwareSchema(2)) << "fault at call " << n;
    }
  }
}

// A write, truncation or sync of the software store's files that the system
// refuses (a full disk, a quota, an I/O error) is said in the system's words,
// at every such call of the schema's creation.
TEST(StoreFaults, ASystemFailureInsideTheDatabaseNamesTheSystemsCause) {
  MemoryTempDir memory;
  TempDir dir;
  testing::make_dir(dir / "p");
  testing::make_dir(dir / "p/.kelvo-software");
  const std::string db = dir / "p/.kelvo-software/records.sqlite3";
  // The schema created with `fault` armed around the creation alone; `fired`
  // tells whether the fault was met.
  bool fired = false;
  auto create = [&](const os::FaultPlan& fault) -> Result<SoftwareSchema> {
    (void)::unlink(db.c_str());
    (void)::unlink((db + "-journal").c_str());
    auto held = testing::hold(dir / "p", ".kelvo-software", true);
    if (!held) return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable, "store not held"));
    auto connection = open_configured_connection(**held, StoreUser::software_store, true);
    if (!connection) return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable, "connection not opened"));
    os::UniqueFd prefix = testing::open_dir(dir / "p");
    os::arm_fault(fault);
    auto checked = check_store_schema(*connection, prefix.get(), true);
    fired = !os::fault_pending();
    os::disarm_fault();
    return checked;
  };
  const std::string lead = "a system call on the software prefix failed: ";
  const std::string tail = "; recorded objects were preserved";
  struct Case {
    const char* name;
    os::Call call;
    int error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a write on a full disk", os::Call::write, ENOSPC, lead + "No space left on device (os error 28)" + tail},
      {"a write over the quota", os::Call::write, EDQUOT, lead + "Disk quota exceeded (os error 122)" + tail},
      {"a write the device fails", os::Call::write, EIO, lead + "Input/output error (os error 5)" + tail},
      {"a sync on a full disk", os::Call::fsync, ENOSPC, lead + "No space left on device (os error 28)" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t points = 0;
    for (std::uint64_t n = 1;; ++n) {
      auto checked = create(os::FaultPlan{.call = c.call, .nth = n, .error = c.error});
      if (fired) {
        ASSERT_FALSE(checked) << "the call " << n << " failed unnoticed";
        EXPECT_EQ(checked.error().message, c.message) << "at call " << n;
        ++points;
        continue;
      }
      ASSERT_TRUE(checked) << checked.error().message;
      break;
    }
    EXPECT_GT(points, 0u);
  }
}

}  // namespace
}  // namespace vss::store
