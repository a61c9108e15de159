/*
 * Exercises how the software store under a prefix is opened, refused and written, always through a
 * directory handle on the prefix and never by path. `Prefix` gives each test or case its own empty
 * prefix, and `outcome` and `shown` flatten results into short strings so that cases compare as
 * data. Readers must never create anything, while writers create the metadata directory and
 * schema, or migrate an older schema. Faults are injected with `os::ScopedFault`, and timing cases
 * measure how long an open waits on a held `records.lock`. Since only one store may be open per
 * prefix at a time, an open reader is closed before the next call opens the store again.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <cerrno>
#include <string>
#include <vector>

#include "setup_core/lock/target_lock.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/locks.hpp"
#include "setup_core/os/process.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Members initialise in declaration order, so `dir` must come before the paths derived from it.
// The constructor makes only the prefix folder and its handle, never the metadata directory.
struct Prefix {
  TempDir dir;
  std::string path = dir / "prefix";
  std::string meta = dir / "prefix/.kelvo-software";
  std::string db = dir / "prefix/.kelvo-software/records.sqlite3";
  os::UniqueFd handle;
  Prefix() {
    testing::make_dir(path);
    handle = testing::open_dir(path);
  }
  int fd() const { return handle.get(); }

  // Writes one row through the store, the way the record writers do.
  void put(const RecordKey& key, const std::string& payload) const {
    // Fails for keys whose names are refused, so a bad key never reaches the SQL.
    auto columns = record_key_columns(key);
    ASSERT_TRUE(columns);
    auto opened = open_software_store(fd(), StoreMode::write);
    ASSERT_TRUE(opened && *opened);
    const std::array params{SqlParam::text(columns->kind), SqlParam::text(columns->command),
                            SqlParam::text(columns->version), SqlParam::blob(payload)};
    // An upsert on (kind, command, version): writing a key again replaces its payload, and either
    // way one row changes.
    auto changed = execute_with_params((*opened)->connection(),
                                       "INSERT INTO records VALUES (?1,?2,?3,?4) ON CONFLICT(kind,command,version) "
                                       "DO UPDATE SET payload=excluded.payload",
                                       params);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1);
    EXPECT_TRUE((*opened)->verify_guard());
  }
};

// Three outcomes: an error with its message, `store` when one was opened, or `absent` when no
// store exists.
std::string outcome(const Result<std::optional<SoftwareStore>>& opened) {
  if (!opened) return "error: " + opened.error().message;
  return *opened ? "store" : "absent";
}
template <typename E>
std::string shown(const std::expected<bool, E>& answer) {
  // Errors collapse to `error` without a message, so only the kind of answer is compared.
  if (!answer) return "error";
  return *answer ? "true" : "false";
}
const std::string kStoreErrorLine = "error: " + std::string(store::kSoftwareStoreMessage);
// What stands at the store's name is not a directory: said in the system's words.
const std::string kNotADirectory = "error: " "a system call on the software prefix failed: Not a directory (os error 20); recorded objects were preserved";

TEST(SoftwareStoreAccess, ReadingAPrefixWithoutStoreFindsNothingAndCreatesNothing) {
  Prefix p;
  // On a bare prefix, reading finds nothing and creates no metadata directory.
  EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::read)), "absent");
  EXPECT_EQ(shown(record_exists_in_store(p.fd(), RecordKey::receipt("tool", "1.0"))), "false");
  EXPECT_FALSE(testing::exists(p.meta));

  // An empty metadata directory, or a database file without schema, is no store either.
  testing::make_dir(p.meta);
  EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::read)), "absent");
  // A lock file plus an empty database is still no store, and the reader leaves the file empty
  // rather than writing a schema.
  testing::write_file(p.meta + "/records.lock", "", 0600);
  testing::write_file(p.db, "", 0600);
  EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::read)), "absent");
  EXPECT_EQ(testing::read_file(p.db), "");
}

TEST(SoftwareStoreAccess, AWriterCreatesTheMetadataDirectoryAndSchema) {
  Prefix p;
  // The umask is read first because the metadata directory's mode is `0777 & ~mask`, for example
  // 0755 under a umask of 022.
  const mode_t mask = os::current_umask();
  EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::write)), "store");
  EXPECT_EQ(testing::mode_of(p.meta), static_cast<int>(0777 & ~mask));
  EXPECT_EQ(testing::query_file(p.db, "SELECT count(*) FROM records; SELECT count(*) FROM operations"),
            (Rows{{"0"}, {"0"}}));
  // Now a reader finds the store, and a second writer reuses it.
  EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::read)), "store");
  EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::write)), "store");
}

TEST(SoftwareStoreAccess, FailingToMakeOrSyncTheMetadataDirectoryIsTheStoreError) {
  // Each listed call fails with EIO on its first use; whichever one the writer hits, the message
  // is the same and the OS error is kept in `source`.
  for (os::Call call : {os::Call::mkdir, os::Call::fsync, os::Call::list}) {
    Prefix p;
    auto opened = [&] {
      // The fault lives only inside the lambda, so setting up `Prefix` is unaffected.
      os::ScopedFault fault(os::FaultPlan{.call = call, .nth = 1, .error = EIO});
      return open_software_store(p.fd(), StoreMode::write);
    }();
    ASSERT_FALSE(opened) << static_cast<int>(call);
    EXPECT_EQ(opened.error().message, "a system call on the software prefix failed: Input/output error (os error 5); recorded objects were preserved");
    ASSERT_TRUE(opened.error().source);
    EXPECT_EQ(opened.error().source->os_error, EIO);
  }
}

// A dash after the metadata name marks leftover metadata and is refused, whereas other suffixes or
// shorter names are ignored. A journal without its database refuses readers only, and a link at
// the metadata name is not followed.
TEST(SoftwareStoreAccess, StrayNamesRefuseEveryOpen) {
  struct Case {
    std::string label;
    std::function<void(const Prefix&)> make;
    std::string read;
    std::string write;
  };
  const std::vector<Case> cases = {
      {"old metadata directory", [](const Prefix& p) { testing::make_dir(p.path + "/.kelvo-software-old"); },
       kStoreErrorLine, kStoreErrorLine},
      {"old metadata file", [](const Prefix& p) { testing::write_file(p.path + "/.kelvo-software-", ""); },
       kStoreErrorLine, kStoreErrorLine},
      {"similar name", [](const Prefix& p) { testing::make_dir(p.path + "/.kelvo-softwarex"); }, "absent", "store"},
      {"short name", [](const Prefix& p) { testing::make_dir(p.path + "/.kelvo"); }, "absent", "store"},
      {"foreign file in metadata",
       [](const Prefix& p) {
         testing::make_dir(p.meta);
         testing::write_file(p.meta + "/notes.txt", "");
       },
       kStoreErrorLine, kStoreErrorLine},
      {"journal without database",
       [](const Prefix& p) {
         testing::make_dir(p.meta);
         testing::write_file(p.meta + "/records.lock", "", 0600);
         testing::write_file(p.meta + "/records.sqlite3-journal", "", 0600);
       },
       kStoreErrorLine, "store"},
      {"metadata is a link",
       [](const Prefix& p) {
         testing::make_dir(p.path + "/elsewhere");
         testing::make_link("elsewhere", p.meta);
       },
       kNotADirectory, kNotADirectory},
  };
  for (const Case& c : cases) {
    Prefix p;
    c.make(p);
    // Each case gets a fresh prefix, and the read is tried before the write so that the reader
    // sees the planted state untouched.
    EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::read)), c.read) << c.label;
    EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::write)), c.write) << c.label;
  }
}

// Even a reader is refused while a writer is open on the same prefix, and closing the writer lets
// the reader in.
TEST(SoftwareStoreAccess, AnOpenStoreIsNotOpenedTwice) {
  Prefix p;
  auto writer = open_software_store(p.fd(), StoreMode::write);
  ASSERT_TRUE(writer && *writer);
  auto reader = open_software_store(p.fd(), StoreMode::read);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message, store::kStoreAlreadyOpenMessage);
  (*writer)->close();
  EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::read)), "store");
}

// records.lock held by a passing reader: the holder of the prefix's writer
// lock waits for it, boundedly; anyone else is refused at once.
TEST(SoftwareStoreAccess, OnlyTheWriterLockHolderWaitsForRecordsLockAndOnlyBriefly) {
  using std::chrono::milliseconds;
  struct Case {
    std::string label;
    bool hold_writer_lock;
    milliseconds reader_holds;  // how long the other description keeps its shared lock
    bool opens;
    milliseconds at_least;
    milliseconds below;
  };
  // The cap on how long a writer-lock holder waits for `records.lock`.
  const milliseconds bound(store::kRecordsLockWaitMilliseconds);
  // Holding the writer lock while the reader lets go at 300 ms opens after at least 250 ms;
  // without the writer lock the open is refused in under 250 ms; when the reader outlasts the cap,
  // the open waits the full cap and is then refused.
  const std::vector<Case> cases = {
      {"writer lock held, reader lets go", true, milliseconds(300), true, milliseconds(250), bound},
      {"no writer lock, reader lets go", false, milliseconds(300), false, milliseconds(0), milliseconds(250)},
      {"writer lock held, reader stays", true, bound + milliseconds(1500), false, bound, bound + milliseconds(1400)},
  };
  for (const Case& c : cases) {
    Prefix p;
    ASSERT_EQ(outcome(open_software_store(p.fd(), StoreMode::write)), "store") << c.label;
    std::optional<TargetLock> writer;
    if (c.hold_writer_lock) {
      auto taken = acquire_target_lock(p.meta);
      ASSERT_TRUE(taken) << c.label;
      writer.emplace(std::move(*taken));
    } else {
      // Here only the file is made; no lock is taken on it.
      testing::write_file(p.meta + "/target.lock", "", 0600);
    }
    // Another open file description stands for another process.
    auto other = os::open_at(os::kWorkingDirectory, p.meta + "/records.lock", O_RDONLY);
    ASSERT_TRUE(other) << c.label;
    // The shared lock is in place before the writer's open starts.
    ASSERT_TRUE(os::lock_shared_nonblocking(other->get())) << c.label;
    std::thread reader([&] {
      std::this_thread::sleep_for(c.reader_holds);
      // Closing the descriptor releases the shared lock after `reader_holds`.
      other->reset();
    });
    const auto started = std::chrono::steady_clock::now();
    auto opened = open_software_store(p.fd(), StoreMode::write);
    const auto took = std::chrono::steady_clock::now() - started;
    // The thread is joined before asserting, so `other` is no longer touched by the time the case
    // ends.
    reader.join();
    EXPECT_EQ(outcome(opened), c.opens ? "store" : "error: " + std::string(store::kStoreHeldElsewhereMessage))
        << c.label;
    EXPECT_GE(took, c.at_least) << c.label;
    EXPECT_LT(took, c.below) << c.label;
  }
}

TEST(SoftwareStoreAccess, RowsAreKeyedTestedAndDeleted) {
  Prefix p;
  const RecordKey receipt = RecordKey::receipt("tool", "1.0");
  const RecordKey installation = RecordKey::pending(RecordKind::installation, "tool");
  // Deleting a missing row succeeds (and makes the store).
  EXPECT_TRUE(delete_record(p.fd(), receipt));
  p.put(receipt, "{}");
  p.put(installation, "{\"a\":1}");
  p.put(installation, "{\"a\":2}");
  // A pending key is stored with an empty version, payloads are stored as blobs, and the second
  // installation write replaced the first.
  EXPECT_EQ(testing::query_file(p.db, "SELECT kind,command,version,typeof(payload),CAST(payload AS TEXT) FROM "
                                      "records ORDER BY kind"),
            (Rows{{"installation", "tool", "", "blob", "{\"a\":2}"}, {"receipt", "tool", "1.0", "blob", "{}"}}));

  EXPECT_EQ(shown(record_exists_in_store(p.fd(), receipt)), "true");
  EXPECT_EQ(shown(record_exists_in_store(p.fd(), RecordKey::receipt("tool", "2.0"))), "false");
  // Kind is part of the key, so a removal for the same command is not found.
  EXPECT_EQ(shown(record_exists_in_store(p.fd(), RecordKey::pending(RecordKind::removal, "tool"))), "false");
  {
    // The block closes this reader before `delete_record` opens the store again, since a store
    // open twice is refused.
    auto opened = open_software_store(p.fd(), StoreMode::read);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ(shown(any_non_receipt_record(**opened)), "true");
  }
  EXPECT_TRUE(delete_record(p.fd(), installation));
  EXPECT_EQ(shown(record_exists_in_store(p.fd(), installation)), "false");
  EXPECT_EQ(shown(record_exists_in_store(p.fd(), receipt)), "true");
  auto opened = open_software_store(p.fd(), StoreMode::read);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(shown(any_non_receipt_record(**opened)), "false");
}

TEST(SoftwareStoreAccess, KeysOfBadNamesAreRefusedBeforeAnyFileIsTouched) {
  // Empty names, dot names, separators, colons, and a trailing dot or space are each tried as a
  // pending command, a receipt command and a receipt version.
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "a:b", "a\\b", "tool.", "tool "};
  for (const std::string& name : bad) {
    for (const RecordKey& key : {RecordKey::pending(RecordKind::switch_, name), RecordKey::receipt(name, "1.0"),
                                 RecordKey::receipt("tool", name)}) {
      Prefix p;
      auto deleted = delete_record(p.fd(), key);
      ASSERT_FALSE(deleted) << '"' << name << '"';
      EXPECT_EQ(deleted.error().message, store::kSoftwareStoreMessage);
      // `EXPECT_FALSE` on the expected value means an error came back, not merely a false answer.
      EXPECT_FALSE(record_exists_in_store(p.fd(), key));
      // The refusal comes before any file is touched, so no metadata directory appears.
      EXPECT_FALSE(testing::exists(p.meta)) << '"' << name << '"';
    }
  }
  // A pending key ignores its version: only receipts have one.
  auto columns = record_key_columns(RecordKey{RecordKind::removal, "tool", "ignored"});
  ASSERT_TRUE(columns);
  EXPECT_EQ(columns->kind, "removal");
  EXPECT_EQ(columns->version, "");
}

TEST(SoftwareStoreAccess, QueriesOnOperationsFailOnAFirstVersionStore) {
  Prefix p;
  ASSERT_TRUE(open_software_store(p.fd(), StoreMode::write));
  // Make the store look like the first schema version.
  testing::build_file(p.db, "DROP INDEX one_active; DROP TABLE operations; PRAGMA user_version=1;");
  auto opened = open_software_store(p.fd(), StoreMode::read);
  ASSERT_TRUE(opened && *opened) << outcome(opened);
  const std::array<SqlParam, 0> none{};
  // A reader opens the old schema as it is, without migrating, so querying operations fails.
  EXPECT_FALSE(execute_with_params((*opened)->connection(), "SELECT count(*) FROM operations", none));
  (*opened)->close();
  EXPECT_EQ(testing::query_file(p.db, "PRAGMA user_version"), (Rows{{"1"}}));
  // The next writer migrates it.
  EXPECT_EQ(outcome(open_software_store(p.fd(), StoreMode::write)), "store");
  EXPECT_EQ(testing::query_file(p.db, "PRAGMA user_version; SELECT count(*) FROM operations"),
            (Rows{{"2"}, {"0"}}));
}

}  // namespace
}  // namespace vss::software
