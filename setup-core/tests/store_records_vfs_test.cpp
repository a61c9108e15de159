/*
 * Drives the records SQLite VFS directly through its sqlite3_vfs and sqlite3_io_methods pointers.
 * VfsFixture holds one store for writing and one for reading, and builds every name as a store
 * key, a slash and a leaf. The tests check that only a live store's main database and rollback
 * journal open, each with its own open flags. They also check the limits on reads, writes, locks,
 * shared memory and mapping. A file replaced behind an open handle is refused by every call that
 * touches it. The last test runs real SQLite statements through the VFS, and the store stays alive
 * while its connection is open.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "setup_core/store/held_store.hpp"
#include "setup_core/store/records_vfs.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::store {
namespace {

using testing::TempDir;

// Flag sets as SQLite passes them to xOpen for a read-only main database, a read-write main
// database and its rollback journal.
constexpr int kMainDbRead = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY;
constexpr int kMainDbWrite = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int kJournalWrite = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// A file object as SQLite would allocate it; closed when it goes.
class VfsFile {
 public:
  // Sizes the buffer in whole max_align_t units, rounded up so it holds at least szOsFile bytes.
  // For example, szOsFile 100 with 16-byte units gives 100/16 + 1 = 7 units, which is 112 bytes.
  explicit VfsFile(sqlite3_vfs* vfs)
      : storage_(new std::max_align_t[static_cast<std::size_t>(vfs->szOsFile) / sizeof(std::max_align_t) + 1]) {}
  ~VfsFile() { close(); }
  sqlite3_file* get() { return reinterpret_cast<sqlite3_file*>(storage_.get()); }
  const sqlite3_io_methods* methods() { return get()->pMethods; }
  void close() {
    // xClose runs only once pMethods is set. The tests expect a refused open to leave it null, so
    // a failed open is never closed.
    if (get()->pMethods != nullptr) get()->pMethods->xClose(get());
  }

 private:
  std::unique_ptr<std::max_align_t[]> storage_;
};

// One held directory with a store opened for writing, one opened for reading
// beside it (another directory), and the records VFS.
struct VfsFixture {
  TempDir dir;
  HeldStoreRef writer;
  HeldStoreRef reader;
  sqlite3_vfs* vfs = nullptr;

  // The read directory gets its lock file and database made by hand, because a read-only open
  // creates nothing. The 8192 'd' bytes give the short-read test known content.
  VfsFixture() {
    testing::make_dir(dir / "w");
    testing::make_dir(dir / "r");
    testing::write_file(dir / "r/records.lock", "", 0600);
    testing::write_file(dir / "r/records.sqlite3", std::string(8192, 'd'), 0600);
    auto w = testing::hold(dir.path(), "w", true);
    auto r = testing::hold(dir.path(), "r", false);
    EXPECT_TRUE(w && r);
    if (w) writer = *w;
    if (r) reader = *r;
    vfs = testing::records_vfs();
    EXPECT_NE(vfs, nullptr);
  }
  // Names given to the VFS are the store key, a slash and a leaf, not filesystem paths.
  std::string w(const std::string& leaf) const { return writer->key() + "/" + leaf; }
  std::string r(const std::string& leaf) const { return reader->key() + "/" + leaf; }
  int open(VfsFile& file, const std::string& name, int flags, int* out = nullptr) const {
    return vfs->xOpen(vfs, name.c_str(), file.get(), flags, out);
  }
  int access(const std::string& name) const {
    int result = -1;
    const int rc = vfs->xAccess(vfs, name.c_str(), SQLITE_ACCESS_EXISTS, &result);
    // A failing call is returned negated, so it can't be confused with the 0 or 1 existence
    // answer. SQLITE_IOERR comes back as -SQLITE_IOERR.
    return rc == SQLITE_OK ? result : -rc;
  }
};

TEST(RecordsVfs, RegisteredBesideTheDefault) {
  VfsFixture f;
  ASSERT_NE(f.vfs, nullptr);
  // The records VFS sits beside the process default and does not replace it.
  EXPECT_STRNE(sqlite3_vfs_find(nullptr)->zName, kRecordsVfsName);
  EXPECT_EQ(f.vfs->iVersion, 3);
  EXPECT_EQ(f.vfs->mxPathname, 512);
  EXPECT_EQ(f.vfs->xGetLastError, nullptr);
  EXPECT_EQ(f.vfs->xSetSystemCall, nullptr);
}

TEST(RecordsVfs, NamesOutsideALiveStoreResolveToNothing) {
  VfsFixture f;
  testing::make_dir(f.dir / "w2");
  auto released = testing::hold(f.dir.path(), "w2", true);
  ASSERT_TRUE(released);
  const std::string released_key = (*released)->key();
  // Resetting the only reference releases the store, so its key must stop resolving even though
  // the directory is still on disk.
  released->reset();
  const std::vector<std::string> names = {
      "records.sqlite3", "999999999/records.sqlite3", released_key + "/records.sqlite3",
      f.w("records.lock"), f.w("other"), f.w(""), f.w("records.sqlite3/x")};
  for (const std::string& name : names) {
    VfsFile file(f.vfs);
    // Each of these names, with no key, an unknown key, a released key, or a leaf other than the
    // database, fails with SQLITE_IOERR on open, access and full pathname alike.
    EXPECT_EQ(f.open(file, name, kMainDbWrite), SQLITE_IOERR) << name;
    EXPECT_EQ(file.methods(), nullptr) << name;
    EXPECT_EQ(f.access(name), -SQLITE_IOERR) << name;
    char out[600];
    EXPECT_EQ(f.vfs->xFullPathname(f.vfs, name.c_str(), sizeof out, out), SQLITE_IOERR) << name;
  }
}

TEST(RecordsVfs, OpensOnlyTheMainDatabaseAndItsJournalAsThemselves) {
  VfsFixture f;
  struct Case {
    std::string name;
    int flags;
    int expected;
  };
  // A name opens only with the flags of its own file type, and never as WAL, temp or
  // delete-on-close. The reader's store opens read-only. A read-only open of the writer's absent
  // database is SQLITE_IOERR, not SQLITE_CANTOPEN.
  const std::vector<Case> cases = {
      {f.w("records.sqlite3"), kJournalWrite, SQLITE_CANTOPEN},
      {f.w("records.sqlite3-journal"), kMainDbWrite, SQLITE_CANTOPEN},
      {f.w("records.sqlite3-wal"), SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SQLITE_CANTOPEN},
      {f.w("records.sqlite3"), kMainDbWrite | SQLITE_OPEN_DELETEONCLOSE, SQLITE_CANTOPEN},
      {f.w("records.sqlite3"), SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SQLITE_CANTOPEN},
      {f.r("records.sqlite3"), SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, SQLITE_CANTOPEN},
      {f.r("records.sqlite3"), kMainDbRead, SQLITE_OK},
      {f.w("records.sqlite3"), kMainDbRead, SQLITE_IOERR},  // absent and not to be created
      {f.w("records.sqlite3"), kMainDbWrite, SQLITE_OK},
  };
  for (const Case& c : cases) {
    VfsFile file(f.vfs);
    int out = 0;
    EXPECT_EQ(f.open(file, c.name, c.flags, &out), c.expected) << c.name << " flags " << c.flags;
    // A handle has methods exactly when its open succeeded.
    EXPECT_EQ(file.methods() != nullptr, c.expected == SQLITE_OK) << c.name;
    if (c.expected == SQLITE_OK) {
      // The out flags report read-only exactly when the caller asked for it.
      EXPECT_EQ(out & SQLITE_OPEN_READONLY, c.flags & SQLITE_OPEN_READONLY) << c.name;
    }
  }
  VfsFile temporary(f.vfs);
  // A nameless temporary journal is refused too.
  EXPECT_EQ(f.vfs->xOpen(f.vfs, nullptr, temporary.get(), SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_READWRITE,
                         nullptr),
            SQLITE_CANTOPEN);
  // The refused WAL open left no file on disk.
  EXPECT_EQ(::access((f.dir / "w/records.sqlite3-wal").c_str(), F_OK), -1);
}

TEST(RecordsVfs, ShortReadIsZeroFilledAndWritesStopAt256MiB) {
  VfsFixture f;
  VfsFile reader(f.vfs);
  ASSERT_EQ(f.open(reader, f.r("records.sqlite3"), kMainDbRead), SQLITE_OK);
  std::vector<unsigned char> buffer(4096, 0xee);
  // Reading 4096 bytes at 8092 of the 8192-byte file finds 100 bytes. The other 3996 are set to
  // zero, and the short read is reported as SQLITE_IOERR_SHORT_READ.
  EXPECT_EQ(reader.methods()->xRead(reader.get(), buffer.data(), 4096, 8192 - 100), SQLITE_IOERR_SHORT_READ);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], i < 100 ? 'd' : 0) << "byte " << i;
  }
  EXPECT_EQ(reader.methods()->xRead(reader.get(), buffer.data(), 4096, 0), SQLITE_OK);
  // A negative amount is an argument error with its own code.
  EXPECT_EQ(reader.methods()->xRead(reader.get(), buffer.data(), -1, 0), SQLITE_IOERR_READ);
  // Read-only files neither write, truncate, sync nor lock above SHARED.
  EXPECT_EQ(reader.methods()->xWrite(reader.get(), "x", 1, 0), SQLITE_IOERR);
  EXPECT_EQ(reader.methods()->xTruncate(reader.get(), 0), SQLITE_IOERR);
  // Sync on a read-only file answers SQLITE_READONLY, where write and truncate give plain
  // SQLITE_IOERR.
  EXPECT_EQ(reader.methods()->xSync(reader.get(), SQLITE_SYNC_NORMAL), SQLITE_READONLY);
  EXPECT_EQ(reader.methods()->xLock(reader.get(), SQLITE_LOCK_SHARED), SQLITE_OK);
  for (int level : {SQLITE_LOCK_RESERVED, SQLITE_LOCK_PENDING, SQLITE_LOCK_EXCLUSIVE}) {
    EXPECT_EQ(reader.methods()->xLock(reader.get(), level), SQLITE_READONLY) << level;
  }

  VfsFile writer(f.vfs);
  ASSERT_EQ(f.open(writer, f.w("records.sqlite3"), kMainDbWrite), SQLITE_OK);
  // A write that ends exactly at kStoreFileLimit is accepted. The same 2 bytes at limit-1 would
  // end one byte past it and are refused.
  const auto limit = static_cast<sqlite3_int64>(kStoreFileLimit);
  EXPECT_EQ(writer.methods()->xWrite(writer.get(), "ab", 2, limit - 2), SQLITE_OK);
  EXPECT_EQ(writer.methods()->xWrite(writer.get(), "ab", 2, limit - 1), SQLITE_IOERR);
  EXPECT_EQ(writer.methods()->xWrite(writer.get(), "ab", -1, 0), SQLITE_IOERR_WRITE);
  sqlite3_int64 size = 0;
  EXPECT_EQ(writer.methods()->xFileSize(writer.get(), &size), SQLITE_OK);
  // The accepted write at limit-2 grew the file to exactly the limit.
  EXPECT_EQ(size, limit);
  // Truncate may not grow a file past the limit, and a negative size gets its own code.
  EXPECT_EQ(writer.methods()->xTruncate(writer.get(), limit + 1), SQLITE_IOERR);
  EXPECT_EQ(writer.methods()->xTruncate(writer.get(), -1), SQLITE_IOERR_TRUNCATE);
  EXPECT_EQ(writer.methods()->xTruncate(writer.get(), 4096), SQLITE_OK);
  EXPECT_EQ(writer.methods()->xSync(writer.get(), SQLITE_SYNC_FULL), SQLITE_OK);
  EXPECT_EQ(writer.methods()->xLock(writer.get(), SQLITE_LOCK_EXCLUSIVE), SQLITE_OK);
  int reserved = -1;
  EXPECT_EQ(writer.methods()->xCheckReservedLock(writer.get(), &reserved), SQLITE_OK);
  // The test expects no reserved lock to be reported even after the exclusive lock succeeded.
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(writer.methods()->xSectorSize(writer.get()), 4096);
  EXPECT_EQ(writer.methods()->xDeviceCharacteristics(writer.get()), 0);
  void volatile* region = nullptr;
  // Shared memory can't be set up or locked, so SQLite has no means to run WAL through this VFS.
  EXPECT_EQ(writer.methods()->xShmMap(writer.get(), 0, 32768, 1, &region), SQLITE_READONLY_CANTINIT);
  EXPECT_EQ(writer.methods()->xShmLock(writer.get(), 0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED), SQLITE_IOERR);
  // The page starts non-null to prove that xFetch clears it. With no mapped page, SQLite falls
  // back to xRead.
  void* page = reinterpret_cast<void*>(1);
  EXPECT_EQ(writer.methods()->xFetch(writer.get(), 0, 4096, &page), SQLITE_OK);
  EXPECT_EQ(page, nullptr);
}

TEST(RecordsVfs, AFileReplacedBehindAnOpenHandleIsRefused) {
  VfsFixture f;
  VfsFile reader(f.vfs);
  ASSERT_EQ(f.open(reader, f.r("records.sqlite3"), kMainDbRead), SQLITE_OK);
  // The copy has the same bytes, so only the file's identity changes when it is renamed into
  // place.
  testing::write_file(f.dir / "copy", testing::read_file(f.dir / "r/records.sqlite3"), 0600);
  ASSERT_EQ(::rename((f.dir / "copy").c_str(), (f.dir / "r/records.sqlite3").c_str()), 0);
  char buffer[100];
  EXPECT_EQ(reader.methods()->xRead(reader.get(), buffer, sizeof buffer, 0), SQLITE_IOERR);
  sqlite3_int64 size = 0;
  EXPECT_EQ(reader.methods()->xFileSize(reader.get(), &size), SQLITE_IOERR);
  // The name now shows another file than the one first seen: no new open either.
  VfsFile again(f.vfs);
  // The guard now finds another file under the name, so a fresh open is refused as well as the old
  // handle.
  EXPECT_EQ(f.open(again, f.r("records.sqlite3"), kMainDbRead), SQLITE_IOERR);
}

// Every call that touches the file proves it again; one that skipped the
// check would go on writing to a file no longer in the store.
TEST(RecordsVfs, EveryCheckedFileCallRefusesAReplacedFile) {
  VfsFixture f;
  VfsFile writer(f.vfs);
  ASSERT_EQ(f.open(writer, f.w("records.sqlite3"), kMainDbWrite), SQLITE_OK);
  ASSERT_EQ(writer.methods()->xWrite(writer.get(), "abcd", 4, 0), SQLITE_OK);
  // The copy already holds "abcd", so any later byte that reached it would show.
  testing::write_file(f.dir / "copy", testing::read_file(f.dir / "w/records.sqlite3"), 0600);
  ASSERT_EQ(::rename((f.dir / "copy").c_str(), (f.dir / "w/records.sqlite3").c_str()), 0);

  const sqlite3_io_methods& m = *writer.methods();
  sqlite3_file* file = writer.get();
  char buffer[4];
  sqlite3_int64 size = 0;
  int reserved = -1;
  struct Case {
    const char* call;
    int answer;
  };
  // Each call runs in listed order while the vector is built, all after the replacement.
  const std::vector<Case> cases = {
      {"read", m.xRead(file, buffer, sizeof buffer, 0)},
      {"write", m.xWrite(file, "x", 1, 0)},
      {"truncate", m.xTruncate(file, 0)},
      {"sync", m.xSync(file, SQLITE_SYNC_NORMAL)},
      {"file size", m.xFileSize(file, &size)},
      {"lock", m.xLock(file, SQLITE_LOCK_EXCLUSIVE)},
      {"unlock", m.xUnlock(file, SQLITE_LOCK_NONE)},
      {"check reserved lock", m.xCheckReservedLock(file, &reserved)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, SQLITE_IOERR) << c.call;
  // Nothing reached the file now in the store's place.
  EXPECT_EQ(testing::read_file(f.dir / "w/records.sqlite3"), "abcd");
  EXPECT_EQ(f.access(f.w("records.sqlite3")), -SQLITE_IOERR);

  // The calls that touch no file answer as before.
  EXPECT_EQ(m.xSectorSize(file), 4096);
  EXPECT_EQ(m.xDeviceCharacteristics(file), 0);
  char* pragma[] = {nullptr, const_cast<char*>("journal_mode"), nullptr};
  EXPECT_EQ(m.xFileControl(file, SQLITE_FCNTL_PRAGMA, pragma), SQLITE_NOTFOUND);
  char* no_name[] = {nullptr, nullptr, nullptr};
  EXPECT_EQ(m.xFileControl(file, SQLITE_FCNTL_PRAGMA, no_name), SQLITE_INTERNAL);
  EXPECT_EQ(m.xFileControl(file, SQLITE_FCNTL_SYNC_OMITTED, nullptr), SQLITE_NOTFOUND);
  void volatile* region = nullptr;
  // Argument checks still work on the replaced file: a negative region index and a negative fetch
  // amount are SQLITE_IOERR.
  EXPECT_EQ(m.xShmMap(file, -1, 32768, 0, &region), SQLITE_IOERR);
  void* page = nullptr;
  EXPECT_EQ(m.xFetch(file, 0, -1, &page), SQLITE_IOERR);
}

TEST(RecordsVfs, ALeftoverJournalMustBeBlankOrARollbackJournal) {
  struct Case {
    std::string label;
    std::string bytes;
    bool accepted;
  };
  const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  // Blank means empty or all zero bytes, even fewer than eight. Anything else must begin with the
  // full journal header, so the header with its last byte changed is refused.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"eight zero bytes", std::string(8, '\0'), true},
      {"journal magic", magic + std::string(504, 'j'), true},
      {"short zeros", std::string(3, '\0'), true},
      {"other bytes", "SQLite format 3" + std::string(100, '\0'), false},
      {"magic off by one", magic.substr(0, 7) + "\xd8", false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fixture, so a journal recorded in one case can't affect the next.
    VfsFixture f;
    testing::write_file(f.dir / "w/records.sqlite3-journal", c.bytes, 0600);
    // access answers 1 for an accepted journal and -SQLITE_IOERR for a refused one.
    const int expected_access = c.accepted ? 1 : -SQLITE_IOERR;
    EXPECT_EQ(f.access(f.w("records.sqlite3-journal")), expected_access) << c.label;
    VfsFile journal(f.vfs);
    EXPECT_EQ(f.open(journal, f.w("records.sqlite3-journal"), kJournalWrite), c.accepted ? SQLITE_OK : SQLITE_IOERR)
        << c.label;
    if (c.accepted) {
      // Recorded: the guard now watches the journal.
      journal.close();
      // The journal is removed behind the VFS's back, not through xDelete, so verify_store_guard
      // must fail.
      ASSERT_EQ(::unlink((f.dir / "w/records.sqlite3-journal").c_str()), 0);
      EXPECT_FALSE(verify_store_guard(*f.writer)) << c.label;
    }
  }
}

TEST(RecordsVfs, OnlyTheJournalOfAWriterIsDeleted) {
  VfsFixture f;
  // Deleting an absent journal succeeds. The main database and the reader's journal can't be
  // deleted, and a null name is SQLITE_INTERNAL.
  EXPECT_EQ(f.vfs->xDelete(f.vfs, f.w("records.sqlite3-journal").c_str(), 0), SQLITE_OK);  // absent
  EXPECT_EQ(f.vfs->xDelete(f.vfs, f.w("records.sqlite3").c_str(), 0), SQLITE_IOERR_DELETE);
  EXPECT_EQ(f.vfs->xDelete(f.vfs, f.r("records.sqlite3-journal").c_str(), 0), SQLITE_IOERR_DELETE);
  EXPECT_EQ(f.vfs->xDelete(f.vfs, nullptr, 0), SQLITE_INTERNAL);

  // A deleted journal is forgotten, so the next one (a new file) is welcome.
  testing::write_file(f.dir / "w/records.sqlite3-journal", "", 0600);
  EXPECT_EQ(f.access(f.w("records.sqlite3-journal")), 1);
  // Deleting through xDelete drops the journal's record, so the guard still passes after the file
  // is gone.
  EXPECT_EQ(f.vfs->xDelete(f.vfs, f.w("records.sqlite3-journal").c_str(), 0), SQLITE_OK);
  EXPECT_EQ(::access((f.dir / "w/records.sqlite3-journal").c_str(), F_OK), -1);
  EXPECT_TRUE(verify_store_guard(*f.writer));
  testing::write_file(f.dir / "keep", "", 0600);  // takes the old inode number out of reuse
  // The new journal has a different inode yet is accepted, so the deleted one's record did not
  // linger.
  testing::write_file(f.dir / "w/records.sqlite3-journal", "", 0600);
  EXPECT_EQ(f.access(f.w("records.sqlite3-journal")), 1);
  // An absent main database reports 0 instead of an error.
  EXPECT_EQ(f.access(f.w("records.sqlite3")), 0);
}

TEST(RecordsVfs, WriteAheadFilesAreNeverUsable) {
  VfsFixture f;
  // Absence is reported normally, but any present -wal or -shm file is refused.
  EXPECT_EQ(f.access(f.w("records.sqlite3-wal")), 0);
  testing::write_file(f.dir / "w/records.sqlite3-wal", "", 0600);
  testing::write_file(f.dir / "w/records.sqlite3-shm", "", 0600);
  EXPECT_EQ(f.access(f.w("records.sqlite3-wal")), -SQLITE_IOERR);
  EXPECT_EQ(f.access(f.w("records.sqlite3-shm")), -SQLITE_IOERR);
}

TEST(RecordsVfs, WriteAheadLoggingNeverWritesAFile) {
  TempDir dir;
  testing::make_dir(dir / "forward");
  auto open = testing::open_store(dir.path(), "forward", true);
  ASSERT_TRUE(open);
  (void)testing::query(open->connection.get(), "PRAGMA journal_mode=WAL");
  EXPECT_FALSE(testing::query(open->connection.get(), "CREATE TABLE t (v INTEGER)"));
  EXPECT_EQ(::access((dir / "forward/records.sqlite3-wal").c_str(), F_OK), -1);
  EXPECT_EQ(::access((dir / "forward/records.sqlite3-shm").c_str(), F_OK), -1);
}

TEST(RecordsVfs, FullPathnameIsTheNameCutToFit) {
  VfsFixture f;
  const std::string name = f.w("records.sqlite3");
  char out[8];
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(f.vfs->xFullPathname(f.vfs, name.c_str(), 5, out), SQLITE_OK);
  // xFullPathname copies at most nOut-1 characters and a terminator. nOut 5 gives the first 4
  // characters with the NUL at out[4], and out[5] stays 'x'.
  EXPECT_EQ(std::string(out), name.substr(0, 4));
  EXPECT_EQ(out[5], 'x');
  char whole[600];
  ASSERT_EQ(f.vfs->xFullPathname(f.vfs, name.c_str(), sizeof whole, whole), SQLITE_OK);
  EXPECT_EQ(std::string(whole), name);
  // A negative size and a null name are both SQLITE_INTERNAL.
  EXPECT_EQ(f.vfs->xFullPathname(f.vfs, name.c_str(), -1, whole), SQLITE_INTERNAL);
  EXPECT_EQ(f.vfs->xFullPathname(f.vfs, nullptr, sizeof whole, whole), SQLITE_INTERNAL);
}

TEST(RecordsVfs, SqliteRunsARollbackJournalDatabaseThroughIt) {
  TempDir dir;
  testing::make_dir(dir / "forward");
  auto open = testing::open_store(dir.path(), "forward", true);
  ASSERT_TRUE(open);
  // SQLite sees the store key plus "/records.sqlite3" as the file name, not the directory path.
  EXPECT_EQ(std::string(sqlite3_db_filename(open->connection.get(), "main")),
            open->store->key() + "/records.sqlite3");
  ASSERT_TRUE(testing::query(open->connection.get(),
                             "CREATE TABLE t (v BLOB); BEGIN; INSERT INTO t VALUES (randomblob(100000)); COMMIT;"));
  EXPECT_TRUE(verify_store_guard(*open->store));
  EXPECT_EQ(::access((dir / "forward/records.sqlite3-journal").c_str(), F_OK), -1);
  // The store is alive while SQLite has its file open, even without the user's reference.
  const std::string key = open->store->key();
  // The connection keeps the store alive: the key still resolves after the last user reference
  // goes, and stops resolving only once the connection closes.
  open->store.reset();
  EXPECT_NE(find_held_store(key), nullptr);
  open->connection.close();
  EXPECT_EQ(find_held_store(key), nullptr);
  // The blob's length and an integrity check are read back from the file on disk through
  // query_file.
  auto witness = testing::query_file(dir / "forward/records.sqlite3", "SELECT length(v) FROM t; PRAGMA integrity_check;");
  ASSERT_TRUE(witness);
  EXPECT_EQ(*witness, (std::vector<std::vector<std::string>>{{"100000"}, {"ok"}}));
}

}  // namespace
}  // namespace vss::store
