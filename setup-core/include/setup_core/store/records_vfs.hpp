// The SQLite VFS of held-directory stores. It never opens a path: a name is
// "{store key}/{leaf}", resolved through the store registry, and every file
// call proves again that the held directory, records.lock and the file are
// the objects first seen. It allows a rollback-journal database only: no
// temporary files, no write-ahead log, no shared memory, no memory mapping,
// no SQLite file locks (records.lock is the exclusion).
#pragma once

namespace vss::store {

inline constexpr const char* kRecordsVfsName = "zotrel-records-v1";
// The oldest SQLite library the VFS works with (3.37.2).
inline constexpr int kRecordsVfsMinimumSqlite = 3037002;

// The errno of the VFS call that last failed on this thread; 0 when none
// failed since forget_records_vfs_failure, or when it failed for a reason of
// the store's own. The result codes SQLite gets stay as they are (mostly
// SQLITE_IOERR); this is how the system's cause reaches the store's caller.
[[nodiscard]] int records_vfs_last_os_error();
void forget_records_vfs_failure();

}  // namespace vss::store
