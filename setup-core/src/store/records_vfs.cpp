/*
 * Implements a SQLite VFS that lets a connection open only a held store's main database and its
 * rollback journal, named "{key}/{leaf}". Each open, delete and access call resolves the key to a
 * live HeldStore and checks that the store's directory and lock file are unchanged. It also checks
 * that the leaf is absent or is the inode recorded when the leaf was first seen. File calls repeat
 * this through check_open_file before each read, write, truncate, sync, size query and lock call.
 * The lock calls only refuse write levels on read-only files; exclusion between processes rests on
 * the lock the HeldStore holds. Shared memory and memory mapping are refused, and each failure
 * stores its errno in a thread-local that records_vfs_last_os_error reads back.
 */
#include "setup_core/store/records_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/input/verified_artifact.hpp"
#include "setup_core/store/held_store.hpp"
#include "store/held_file.hpp"
#include "store/records_vfs_registration.hpp"

namespace vss::store {
namespace {

// The longest name SQLite may pass to this VFS.
constexpr int kMaxPathname = 512;
constexpr int kSectorSize = 4096;
// The eight header bytes a journal with a non-zero header must start with for open_store_journal
// to accept it.
constexpr std::array<unsigned char, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// Isolates the file-kind bits of SQLite's open flags so that vfs_open can require exactly one kind
// per leaf.
constexpr int kFileClassMask = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                               SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                               SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;

// The four leaves a name may end in, in the order of Leaf; only the first
// two can be opened.
enum class Leaf { database, journal, wal, shm };
// Indexed by Leaf in leaf_name and by position in resolve_vfs_path, so this order must match the
// enum.
constexpr std::array<std::string_view, 4> kLeafNames = {kRecordsDatabase, kRecordsJournal, "records.sqlite3-wal",
                                                        "records.sqlite3-shm"};

std::string leaf_name(Leaf leaf) { return std::string(kLeafNames[static_cast<std::size_t>(leaf)]); }

// What an open file carries beside SQLite's header. The store reference is
// dropped before the handle is closed.
struct FileState {
  os::UniqueFd handle;
  // Keeps the HeldStore alive, and so its directory handle, for as long as the file is open.
  HeldStoreRef store;
  Leaf leaf = Leaf::database;
  // The inode seen at open; each later call demands that both the handle and the name still match
  // it.
  Identity identity;
  bool read_only = true;
};

// SQLite's file header followed by our pointer; szOsFile is its size.
struct RecordsFile {
  // Must stay the first member so the sqlite3_file pointer SQLite passes can be cast to
  // RecordsFile.
  sqlite3_file base;
  FileState* state;
};

struct VfsData {
  sqlite3_io_methods methods;
  // SQLite's default VFS at registration, used for the dynamic-loading, randomness, sleep and
  // clock calls.
  sqlite3_vfs* fallback;
};

VfsData& vfs_data(sqlite3_vfs* vfs) { return *static_cast<VfsData*>(vfs->pAppData); }
FileState& state_of(sqlite3_file* file) { return *reinterpret_cast<RecordsFile*>(file)->state; }

struct Resolved {
  HeldStoreRef store;
  Leaf leaf;
};

// "{key}/{leaf}" to a live store and one of the four leaves.
StoreResult<Resolved> resolve_vfs_path(const char* name) {
  // The text is split at its last slash: "3/records.sqlite3-wal" gives key "3" and Leaf::wal,
  // while a leaf of any other name, or a key with no live store, is a change fault.
  const std::string_view text(name);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected(store_change_fault());
  const std::string_view leaf = text.substr(slash + 1);
  const auto known = std::find(kLeafNames.begin(), kLeafNames.end(), leaf);
  if (known == kLeafNames.end()) return std::unexpected(store_change_fault());
  const auto which = static_cast<Leaf>(known - kLeafNames.begin());
  HeldStoreRef store = find_held_store(text.substr(0, slash));
  if (!store) return std::unexpected(store_change_fault());
  return Resolved{std::move(store), which};
}

// A journal met for the first time must be empty-headed or SQLite's own, so
// a foreign file is never played back. REQUIRES: the store mutex is held.
StoreStatus open_store_journal(const HeldStore& store, const Identity& identity) {
  const std::string name(kRecordsJournal);
  auto fd = os::open_at(store.directory_fd(), name, O_RDONLY | O_NONBLOCK, 0600);
  if (!fd) return std::unexpected(os::os_cause(fd.error()));
  auto st = os::stat_fd(fd->get());
  if (!st) return std::unexpected(os::os_cause(st.error()));
  if (!is_held_file(*st) || identity_of(*st) != identity) return std::unexpected(store_change_fault());
  std::array<unsigned char, 8> head{};
  // Reads at most eight bytes; a shorter file leaves the rest of head zero, so a 3-byte file is
  // compared as its 3 bytes followed by five zeros.
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(st->st_size), head.size());
  if (auto read = read_exact_fd(fd->get(), reinterpret_cast<char*>(head.data()), count); !read) {
    return std::unexpected(StoreFault{read.error().os_error, std::move(read.error().text)});
  }
  // An empty journal reads no bytes and leaves head all zero, which is accepted.
  const bool zeros = head == std::array<unsigned char, 8>{};
  if (!zeros && head != kJournalMagic) return std::unexpected(store_change_fault());
  // Re-stat by name so that a journal swapped while its header was read is rejected.
  auto again = stat_held_entry(store.directory_fd(), name);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again || (*again)->identity != identity) return std::unexpected(store_change_fault());
  return {};
}

// The store is intact and the leaf is absent or the very file first seen.
StoreResult<std::optional<HeldEntry>> check_store_file(HeldStore& store, Leaf leaf) {
  if (auto lock = check_records_lock(store); !lock) return std::unexpected(std::move(lock.error()));
  const std::string name = leaf_name(leaf);
  auto entry = stat_held_entry(store.directory_fd(), name);
  if (!entry) return entry;
  const bool recordable = leaf == Leaf::database || leaf == Leaf::journal;
  auto recorded = store.with_file_identities([&](auto& files) -> StoreStatus {
    auto it = files.find(name);
    if (it != files.end()) {
      if (!*entry || (*entry)->identity != it->second) return std::unexpected(store_change_fault());
      return {};
    }
    if (*entry && recordable) {
      if (leaf == Leaf::journal) {
        if (auto journal = open_store_journal(store, (*entry)->identity); !journal) return journal;
      }
      files.emplace(name, (*entry)->identity);
    }
    return {};
  });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return entry;
}

// The open file is still the one named by its leaf in the held directory.
StoreStatus check_open_file(FileState& file) {
  // Three things must agree: the identity the name has now, the identity recorded for it and the
  // identity of this handle.
  auto entry = check_store_file(*file.store, file.leaf);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::unexpected(store_change_fault());
  auto st = os::stat_fd(file.handle.get());
  if (!st) return std::unexpected(os::os_cause(st.error()));
  if (!is_held_file(*st) || identity_of(*st) != file.identity || (*entry)->identity != file.identity) {
    return std::unexpected(store_change_fault());
  }
  return {};
}

// The errno of the file call that last failed on this thread, 0 when it
// failed for a reason of the store's own (a changed file, a limit). SQLite
// passes on a failure by its result code alone; the connection reads this
// back (records_vfs_last_os_error) so that the system's cause is not lost.
thread_local int records_vfs_failed_errno = 0;

// Returns code unchanged so callers can write return vfs_failure(...); os_error 0 marks a failure
// of the store's own.
int vfs_failure(int code, int os_error) noexcept {
  records_vfs_failed_errno = os_error;
  return code;
}
int vfs_failure(int code, const StoreFault& fault) noexcept { return vfs_failure(code, fault.os_error); }
int vfs_failure(int code, const RuntimeError& error) noexcept {
  return vfs_failure(code, error.source ? error.source->os_error : 0);
}

// ---- io methods ----
// SQLite calls these and the VFS methods below through C frames, which no
// exception may cross: they are noexcept, so a failed allocation ends the
// process instead of unwinding through SQLite.

int file_close(sqlite3_file* file) noexcept {
  auto* f = reinterpret_cast<RecordsFile*>(file);
  f->base.pMethods = nullptr;
  // Deleting the state closes the handle; clearing pMethods first leaves the header with no
  // methods once its state is gone.
  delete std::exchange(f->state, nullptr);
  return SQLITE_OK;
}

int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  if (amount < 0 || offset < 0) return vfs_failure(SQLITE_IOERR_READ, 0);
  FileState& f = state_of(file);
  if (auto s = check_open_file(f); !s) return vfs_failure(SQLITE_IOERR, s.error());
  auto* bytes = static_cast<unsigned char*>(buffer);
  // The buffer is zeroed first so that after a short read the unread tail is zero: asking for 4096
  // bytes where 1000 remain fills 1000, leaves 3096 zero and returns SQLITE_IOERR_SHORT_READ.
  std::memset(bytes, 0, static_cast<std::size_t>(amount));
  if (auto sought = os::seek_fd(f.handle.get(), offset, SEEK_SET); !sought) {
    return vfs_failure(SQLITE_IOERR, sought.error());
  }
  std::size_t done = 0;
  const auto want = static_cast<std::size_t>(amount);
  while (done < want) {
    auto got = os::read_some(f.handle.get(), bytes + done, want - done);
    if (!got) return vfs_failure(SQLITE_IOERR, got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done == want ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
}

int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) noexcept {
  if (amount < 0 || offset < 0) return vfs_failure(SQLITE_IOERR_WRITE, 0);
  FileState& f = state_of(file);
  if (auto s = check_open_file(f); !s) return vfs_failure(SQLITE_IOERR, s.error());
  // Both values are non-negative ints here, so the 64-bit sum cannot wrap; a write reaching one
  // byte past kStoreFileLimit is refused.
  if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount) > kStoreFileLimit || f.read_only) {
    return vfs_failure(SQLITE_IOERR, 0);
  }
  if (auto sought = os::seek_fd(f.handle.get(), offset, SEEK_SET); !sought) {
    return vfs_failure(SQLITE_IOERR, sought.error());
  }
  if (auto written = os::write_all(
          f.handle.get(), std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(amount)));
      !written) {
    return vfs_failure(SQLITE_IOERR, written.error());
  }
  return SQLITE_OK;
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
  if (size < 0) return vfs_failure(SQLITE_IOERR_TRUNCATE, 0);
  FileState& f = state_of(file);
  if (auto s = check_open_file(f); !s) return vfs_failure(SQLITE_IOERR, s.error());
  if (static_cast<std::uint64_t>(size) > kStoreFileLimit || f.read_only) return vfs_failure(SQLITE_IOERR, 0);
  if (auto cut = os::truncate_fd(f.handle.get(), static_cast<std::uint64_t>(size)); !cut) {
    return vfs_failure(SQLITE_IOERR, cut.error());
  }
  return SQLITE_OK;
}

int file_sync(sqlite3_file* file, int /*flags*/) noexcept {
  FileState& f = state_of(file);
  if (auto s = check_open_file(f); !s) return vfs_failure(SQLITE_IOERR, s.error());
  // Returns SQLITE_READONLY directly, without touching the thread-local errno.
  if (f.read_only) return SQLITE_READONLY;
  if (auto synced = os::sync_fd(f.handle.get()); !synced) return vfs_failure(SQLITE_IOERR, synced.error());
  // After the data is flushed, the lock is checked again so that the directory being synced is
  // still the held one.
  if (auto s = check_records_lock(*f.store); !s) return vfs_failure(SQLITE_IOERR, s.error());
  if (auto s = sync_held_directory(f.store->directory_fd()); !s) return vfs_failure(SQLITE_IOERR, s.error());
  return SQLITE_OK;
}

int file_size(sqlite3_file* file, sqlite3_int64* size) noexcept {
  FileState& f = state_of(file);
  if (auto s = check_open_file(f); !s) return vfs_failure(SQLITE_IOERR, s.error());
  auto st = os::stat_fd(f.handle.get());
  if (!st) return vfs_failure(SQLITE_IOERR, st.error());
  if (size == nullptr) return SQLITE_INTERNAL;
  if (st->st_size < 0) return vfs_failure(SQLITE_IOERR_FSTAT, 0);
  *size = st->st_size;
  return SQLITE_OK;
}

int file_lock(sqlite3_file* file, int level) noexcept {
  FileState& f = state_of(file);
  if (auto s = check_open_file(f); !s) return vfs_failure(SQLITE_IOERR, s.error());
  // Any level up to shared is granted on every file; higher levels only on read-write files.
  if (level > SQLITE_LOCK_SHARED && f.read_only) return SQLITE_READONLY;
  return SQLITE_OK;
}

int file_unlock(sqlite3_file* file, int /*level*/) noexcept {
  if (auto s = check_open_file(state_of(file)); !s) return vfs_failure(SQLITE_IOERR, s.error());
  return SQLITE_OK;
}

int file_check_reserved_lock(sqlite3_file* file, int* out) noexcept {
  if (auto s = check_open_file(state_of(file)); !s) return vfs_failure(SQLITE_IOERR, s.error());
  // Always reports no reserved lock held by another connection.
  if (out != nullptr) *out = 0;
  return SQLITE_OK;
}

int file_control(sqlite3_file* /*file*/, int op, void* argument) noexcept {
  if (op == SQLITE_FCNTL_PRAGMA) {
    auto** words = static_cast<char**>(argument);
    if (words == nullptr || words[1] == nullptr) return SQLITE_INTERNAL;
  }
  return SQLITE_NOTFOUND;
}

int file_sector_size(sqlite3_file* /*file*/) noexcept { return kSectorSize; }
// Zero claims no atomic-write or safe-append guarantees, so SQLite stays with its most careful
// journaling.
int file_device_characteristics(sqlite3_file* /*file*/) noexcept { return 0; }

int file_shm_map(sqlite3_file* /*file*/, int region, int size, int /*extend*/, void volatile** out) noexcept {
  if (region < 0 || size < 0) return SQLITE_IOERR;
  if (out != nullptr) *out = nullptr;
  // Shared memory is never mapped, so WAL mode cannot be used through this VFS.
  return SQLITE_READONLY_CANTINIT;
}
int file_shm_lock(sqlite3_file* /*file*/, int /*offset*/, int /*n*/, int /*flags*/) noexcept { return SQLITE_IOERR; }
void file_shm_barrier(sqlite3_file* /*file*/) noexcept {}
int file_shm_unmap(sqlite3_file* /*file*/, int /*remove*/) noexcept { return SQLITE_IOERR; }

int file_fetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, int amount, void** out) noexcept {
  if (amount < 0) return SQLITE_IOERR;
  // A null page with SQLITE_OK makes SQLite read that page through file_read instead of a mapping.
  if (out != nullptr) *out = nullptr;
  return SQLITE_OK;
}
int file_unfetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, void* /*page*/) noexcept { return SQLITE_OK; }

// ---- vfs methods ----

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) noexcept {
  auto* f = reinterpret_cast<RecordsFile*>(file);
  // Cleared before any check: with pMethods null after a failed open, SQLite will not call
  // file_close on this header.
  f->base.pMethods = nullptr;
  f->state = nullptr;
  if (name == nullptr) return SQLITE_CANTOPEN;
  auto resolved = resolve_vfs_path(name);
  if (!resolved) return vfs_failure(SQLITE_IOERR, resolved.error());
  HeldStore& store = *resolved->store;
  const int file_class = flags & kFileClassMask;
  // The database leaf may only be opened as the main database and the journal leaf only as its
  // main journal; temporary, WAL and other kinds are refused.
  const bool class_fits = (resolved->leaf == Leaf::database && file_class == SQLITE_OPEN_MAIN_DB) ||
                          (resolved->leaf == Leaf::journal && file_class == SQLITE_OPEN_MAIN_JOURNAL);
  const bool read_write = (flags & SQLITE_OPEN_READWRITE) != 0;
  if (!class_fits || (flags & SQLITE_OPEN_DELETEONCLOSE) != 0 || (read_write && !store.writable())) {
    return SQLITE_CANTOPEN;
  }
  auto found = check_store_file(store, resolved->leaf);
  if (!found) return vfs_failure(SQLITE_IOERR, found.error());

  int open_flags = (read_write ? O_RDWR : O_RDONLY) | O_NONBLOCK;
  if (read_write && (flags & SQLITE_OPEN_CREATE) != 0) {
    // O_EXCL when the leaf was absent at the check, or when SQLite asks for an exclusive create,
    // so a file that appears in between fails the open rather than being adopted.
    if ((flags & SQLITE_OPEN_EXCLUSIVE) != 0 || !*found) open_flags |= O_CREAT | O_EXCL;
  }
  auto handle = os::open_at(store.directory_fd(), leaf_name(resolved->leaf), open_flags, 0600);
  if (!handle) return vfs_failure(SQLITE_IOERR, handle.error());
  auto st = os::stat_fd(handle->get());
  if (!st) return vfs_failure(SQLITE_IOERR, st.error());
  // The opened file must be the one check_store_file saw; a newly created file has no earlier
  // identity to match.
  if (!is_held_file(*st) || (*found && (*found)->identity != identity_of(*st))) return vfs_failure(SQLITE_IOERR, 0);

  auto state = std::make_unique<FileState>();
  state->handle = std::move(*handle);
  state->store = std::move(resolved->store);
  state->leaf = resolved->leaf;
  state->identity = identity_of(*st);
  state->read_only = !read_write;
  // For a newly created file this call is also what records its identity, since check_store_file
  // saw it absent before.
  if (auto s = check_open_file(*state); !s) return vfs_failure(SQLITE_IOERR, s.error());
  if (!*found) {
    // A new directory entry is made durable before SQLite may write to the file.
    if (auto s = check_records_lock(*state->store); !s) return vfs_failure(SQLITE_IOERR, s.error());
    if (auto s = sync_held_directory(state->store->directory_fd()); !s) {
      return vfs_failure(SQLITE_IOERR, s.error());
    }
  }
  if (out_flags != nullptr) *out_flags = flags | (state->read_only ? SQLITE_OPEN_READONLY : 0);
  // Ownership moves into the header only on success; every earlier return frees the state through
  // the unique_ptr.
  f->state = state.release();
  f->base.pMethods = &vfs_data(vfs).methods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* /*vfs*/, const char* name, int /*sync_directory*/) noexcept {
  if (name == nullptr) return SQLITE_INTERNAL;
  auto resolved = resolve_vfs_path(name);
  if (!resolved) return vfs_failure(SQLITE_IOERR, resolved.error());
  HeldStore& store = *resolved->store;
  // Only the journal of a writable store may be removed; an already absent journal counts as
  // removed.
  if (!store.writable() || resolved->leaf != Leaf::journal) return vfs_failure(SQLITE_IOERR_DELETE, 0);
  auto found = check_store_file(store, Leaf::journal);
  if (!found) return vfs_failure(SQLITE_IOERR, found.error());
  if (!*found) return SQLITE_OK;
  const std::string leaf(kRecordsJournal);
  if (auto removed = os::unlink_at(store.directory_fd(), leaf); !removed) {
    return vfs_failure(SQLITE_IOERR, removed.error());
  }
  // Dropping the record lets a later journal count as a first sighting, which open_store_journal
  // checks again.
  store.with_file_identities([&](auto& files) { files.erase(leaf); });
  // The directory is synced whatever SQLite asked: the removal ends a commit.
  if (auto s = check_records_lock(store); !s) return vfs_failure(SQLITE_IOERR, s.error());
  if (auto s = sync_held_directory(store.directory_fd()); !s) return vfs_failure(SQLITE_IOERR, s.error());
  return SQLITE_OK;
}

int vfs_access(sqlite3_vfs* /*vfs*/, const char* name, int /*flags*/, int* result) noexcept {
  if (name == nullptr) return SQLITE_INTERNAL;
  auto resolved = resolve_vfs_path(name);
  if (!resolved) return vfs_failure(SQLITE_IOERR, resolved.error());
  auto found = check_store_file(*resolved->store, resolved->leaf);
  if (!found) return vfs_failure(SQLITE_IOERR, found.error());
  // A present wal or shm leaf is an error rather than a yes, so no connection proceeds as if it
  // could use WAL files.
  if (*found && (resolved->leaf == Leaf::wal || resolved->leaf == Leaf::shm)) return vfs_failure(SQLITE_IOERR, 0);
  if (result == nullptr) return SQLITE_IOERR_ACCESS;
  *result = *found ? 1 : 0;
  return SQLITE_OK;
}

int vfs_full_pathname(sqlite3_vfs* /*vfs*/, const char* name, int size, char* out) noexcept {
  if (name == nullptr) return SQLITE_INTERNAL;
  if (!resolve_vfs_path(name)) return SQLITE_IOERR;
  // A zero size leaves no room even for the terminating byte.
  if (size < 1 || out == nullptr) return SQLITE_INTERNAL;
  // Names pass through unchanged but are cut to fit: size 10 with "3/records.sqlite3-wal" copies 9
  // bytes and then the terminator.
  const std::size_t length = std::min(std::strlen(name), static_cast<std::size_t>(size - 1));
  std::memcpy(out, name, length);
  out[length] = '\0';
  return SQLITE_OK;
}

void* vfs_dl_open(sqlite3_vfs* vfs, const char* path) {
  sqlite3_vfs* base = vfs_data(vfs).fallback;
  // The dynamic-loading, randomness, sleep and clock calls all pass straight to the fallback VFS.
  return base->xDlOpen(base, path);
}
void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
  sqlite3_vfs* base = vfs_data(vfs).fallback;
  base->xDlError(base, size, out);
}
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol) noexcept)(void) {
  sqlite3_vfs* base = vfs_data(vfs).fallback;
  return base->xDlSym(base, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) noexcept {
  sqlite3_vfs* base = vfs_data(vfs).fallback;
  base->xDlClose(base, handle);
}
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) noexcept {
  sqlite3_vfs* base = vfs_data(vfs).fallback;
  return base->xRandomness(base, size, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int microseconds) noexcept {
  sqlite3_vfs* base = vfs_data(vfs).fallback;
  return base->xSleep(base, microseconds);
}
int vfs_current_time(sqlite3_vfs* vfs, double* out) noexcept {
  sqlite3_vfs* base = vfs_data(vfs).fallback;
  return base->xCurrentTime(base, out);
}
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) noexcept {
  sqlite3_vfs* base = vfs_data(vfs).fallback;
  // A fallback without the 64-bit call gets its day count converted to milliseconds: 1.5 days
  // gives 129,600,000.
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) return base->xCurrentTimeInt64(base, out);
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

bool register_records_vfs() {
  // Below kRecordsVfsMinimumSqlite the VFS is not registered, and records_vfs_available reports
  // false.
  if (sqlite3_libversion_number() < kRecordsVfsMinimumSqlite) return false;
  sqlite3_vfs* fallback = sqlite3_vfs_find(nullptr);
  if (fallback == nullptr) return false;
  // Registered once and never unregistered, so both live for the process.
  static VfsData data{};
  data.fallback = fallback;
  // Version 3 tables give SQLite all of the shared-memory and fetch entries, which refuse mapping.
  data.methods.iVersion = 3;
  data.methods.xClose = file_close;
  data.methods.xRead = file_read;
  data.methods.xWrite = file_write;
  data.methods.xTruncate = file_truncate;
  data.methods.xSync = file_sync;
  data.methods.xFileSize = file_size;
  data.methods.xLock = file_lock;
  data.methods.xUnlock = file_unlock;
  data.methods.xCheckReservedLock = file_check_reserved_lock;
  data.methods.xFileControl = file_control;
  data.methods.xSectorSize = file_sector_size;
  data.methods.xDeviceCharacteristics = file_device_characteristics;
  data.methods.xShmMap = file_shm_map;
  data.methods.xShmLock = file_shm_lock;
  data.methods.xShmBarrier = file_shm_barrier;
  data.methods.xShmUnmap = file_shm_unmap;
  data.methods.xFetch = file_fetch;
  data.methods.xUnfetch = file_unfetch;

  static sqlite3_vfs vfs{};
  vfs.iVersion = 3;
  // Tells SQLite to allocate RecordsFile-sized headers, which vfs_open casts to.
  vfs.szOsFile = static_cast<int>(sizeof(RecordsFile));
  vfs.mxPathname = kMaxPathname;
  vfs.zName = kRecordsVfsName;
  vfs.pAppData = &data;
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xCurrentTimeInt64 = vfs_current_time_int64;
  // The second argument 0 registers the VFS without making it the default, so only connections
  // naming it use it.
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
}

}  // namespace

int records_vfs_last_os_error() { return records_vfs_failed_errno; }
// Resets this thread's recorded errno to 0, the value that marks a failure of the store's own.
void forget_records_vfs_failure() { records_vfs_failed_errno = 0; }

bool records_vfs_available() {
  // Registration runs once, thread-safely, on first use; a failed registration stays false for the
  // life of the process.
  static const bool registered = register_records_vfs();
  return registered;
}

}  // namespace vss::store
