/*
 * Opens a held directory as a store for the records database and keeps checking that it has not
 * been swapped while open. open_held_store records the directory's device and inode identity in a
 * process-wide registry, so the same directory cannot be opened twice in this process. It then
 * gives the store a fresh numeric key and checks the records lock file before taking a file lock
 * on it: exclusive when writable, shared otherwise. Only then does it publish the store under that
 * key, where the records VFS finds it by path through find_held_store. check_records_lock and
 * verify_store_guard re-check by name and by handle that the directory, the lock file and every
 * recorded file are the same inodes as before. A store's destructor unlocks, closes its handles
 * and removes both of its registry entries.
 */
#include "setup_core/store/held_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <set>

#include "setup_core/os/clock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/locks.hpp"
#include "store/held_file.hpp"
#include "store/records_vfs_registration.hpp"

namespace vss::store {
namespace {

// One per process, never destroyed: stores may be released while static
// objects are torn down.
struct StoreRegistry {
  // Guards every field below; each function here that touches the registry takes it first.
  std::mutex mutex;
  // An identity enters here before any file is touched in open_held_store and leaves only through
  // unregister_store, so a second open of the same directory fails even while the first is still
  // being set up.
  std::set<Identity> open_identities;
  // The last key handed out; the first store gets "1", and keys are not reused within the process.
  std::uint64_t key_counter = 0;
  // Weak so that the registry never keeps a store alive; std::less<> lets find_held_store look up
  // a string_view without building a string.
  std::map<std::string, std::weak_ptr<HeldStore>, std::less<>> stores;
};

// The function-local static makes the first allocation thread-safe.
StoreRegistry& registry() {
  static auto* instance = new StoreRegistry();
  return *instance;
}

// Erasing an absent key or identity does nothing, so calling this for a store that never reached
// stores is harmless.
void unregister_store(const std::string& key, const Identity& identity) {
  StoreRegistry& r = registry();
  std::lock_guard guard(r.mutex);
  if (!key.empty()) r.stores.erase(key);
  r.open_identities.erase(identity);
}

// Undoes the registration of step 4 unless the store took it over.
class RegistrationGuard {
 public:
  RegistrationGuard(std::string key, Identity identity) : key_(std::move(key)), identity_(identity) {}
  RegistrationGuard(const RegistrationGuard&) = delete;
  RegistrationGuard& operator=(const RegistrationGuard&) = delete;
  ~RegistrationGuard() {
    if (armed_) unregister_store(key_, identity_);
  }
  // Called once the HeldStore exists, because its destructor calls unregister_store with the same
  // key and identity.
  void hand_over() { armed_ = false; }

 private:
  std::string key_;
  Identity identity_;
  bool armed_ = true;
};

std::unexpected<RuntimeError> identity_failure(int error) {
  return std::unexpected(store_identity_error(os::os_cause(error)));
}

// Takes the lock without blocking; with `briefly`, a lock held elsewhere is
// tried again every few milliseconds until the bound has passed. Any other
// failure ends it at once.
os::OsStatus lock_records_file(int fd, bool writable, LockWait wait) {
  const auto attempt = [&] {
    return writable ? os::lock_exclusive_nonblocking(fd) : os::lock_shared_nonblocking(fd);
  };
  // One try is made even with LockWait::at_once; only a retry needs the deadline.
  auto locked = attempt();
  if (locked || wait == LockWait::at_once) return locked;
  constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
  // The bound is in milliseconds; for example, 50 becomes 50,000,000 ns past the current monotonic
  // time.
  const std::int64_t deadline = os::monotonic_nanoseconds() + kRecordsLockWaitMilliseconds * kNanosecondsPerMillisecond;
  // Only EWOULDBLOCK, meaning another holder, is retried; the result of the last attempt is
  // returned, success or not.
  while (!locked && locked.error() == EWOULDBLOCK &&
         os::monotonic_nanoseconds() < deadline) {
    os::sleep_milliseconds(2);
    locked = attempt();
  }
  return locked;
}

}  // namespace

// The lock is released first, then the handles are closed and the recorded file identities cleared
// under files_mutex_; only then are the key and identity freed for another open.
HeldStore::~HeldStore() {
  if (lock_.valid()) (void)os::unlock(lock_.get());
  parent_.reset();
  directory_.reset();
  lock_.reset();
  {
    std::lock_guard guard(files_mutex_);
    file_identities_.clear();
  }
  unregister_store(key_, registered_identity_);
}

// Builds the "{key}/{leaf}" name that resolve_vfs_path in the records VFS splits at its last
// slash; key "7" with leaf "records.sqlite3-wal" gives "7/records.sqlite3-wal".
std::string HeldStore::vfs_path(std::string_view leaf) const {
  std::string path = key_;
  path += '/';
  path += leaf;
  return path;
}

Result<HeldStoreRef> open_held_store(int parent, const std::string& name, os::UniqueFd directory, bool writable,
                                     LockWait wait) {
  // The name must be a single entry under parent, because check_records_lock reopens it by name.
  if (name.find_first_of("/:\\") != std::string::npos) return std::unexpected(store_identity_error());
  if (!records_vfs_available()) return std::unexpected(store_identity_error());

  auto first = read_fd_identity(directory.get());
  if (!first) return identity_failure(first.error());

  std::string key;
  {
    StoreRegistry& r = registry();
    std::lock_guard guard(r.mutex);
    // A second open of the same directory in this process fails here, before any file lock is
    // tried.
    if (r.open_identities.contains(*first)) {
      return runtime_error(RuntimeErrorKind::lock_unavailable, std::string(kStoreAlreadyOpenMessage));
    }
    // Incrementing past the maximum would wrap to a key that may already be in use.
    if (r.key_counter == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(store_identity_error());
    }
    ++r.key_counter;
    key = std::to_string(r.key_counter);
    r.open_identities.insert(*first);
  }
  RegistrationGuard registration(key, *first);

  // The store keeps its own copy of parent so that check_records_lock can reopen the directory by
  // name later.
  auto parent_copy = os::duplicate_fd(parent, 3);
  if (!parent_copy) return identity_failure(parent_copy.error());

  // directory_identity_ is what check_records_lock compares against after reopening the directory
  // by name.
  auto directory_identity = read_fd_identity(directory.get());
  if (!directory_identity) return identity_failure(directory_identity.error());

  const std::string lock_name(kRecordsLock);
  // The lock file is looked up before it is opened so that the identity check below rejects a file
  // swapped in between; a read-only open of a missing lock file fails at open_at with ENOENT.
  auto found = stat_held_entry(directory.get(), lock_name);
  if (!found) return std::unexpected(store_identity_error(std::move(found.error())));

  // O_NONBLOCK keeps the open from waiting if the name now refers to something that is not a
  // regular file, which the check below then rejects.
  const int flags = (writable ? O_RDWR | O_CREAT : O_RDONLY) | O_NONBLOCK;
  auto lock_file = os::open_at(directory.get(), lock_name, flags, 0600);
  if (!lock_file) return identity_failure(lock_file.error());

  auto lock_status = os::stat_fd(lock_file->get());
  if (!lock_status) return identity_failure(lock_status.error());
  // The lock file must be a single-link regular file of size zero and, if it existed before the
  // open, the very inode seen by stat_held_entry.
  if (!is_held_file(*lock_status) || lock_status->st_size != 0 ||
      (*found && (*found)->identity != identity_of(*lock_status))) {
    return std::unexpected(store_identity_error());
  }

  auto locked = lock_records_file(lock_file->get(), writable, wait);
  if (!locked) {
    return std::unexpected(RuntimeError(RuntimeErrorKind::lock_unavailable, std::string(kStoreHeldElsewhereMessage),
                                        os::os_cause(locked.error())));
  }

  // From here the store's own release undoes everything.
  HeldStoreRef store(new HeldStore());
  registration.hand_over();
  store->name_ = name;
  store->key_ = key;
  store->registered_identity_ = *first;
  store->directory_identity_ = *directory_identity;
  store->lock_identity_ = identity_of(*lock_status);
  store->parent_ = std::move(*parent_copy);
  store->directory_ = std::move(directory);
  store->lock_ = std::move(*lock_file);
  store->writable_ = writable;

  // Runs on the finished store, so a failure here is released by the store's destructor.
  if (auto checked = check_records_lock(*store); !checked) {
    return std::unexpected(store_identity_error(std::move(checked.error())));
  }
  if (writable) {
    // Makes a newly created lock file's directory entry durable.
    if (auto synced = sync_held_directory(store->directory_fd()); !synced) return std::unexpected(synced.error());
  }
  {
    StoreRegistry& r = registry();
    std::lock_guard guard(r.mutex);
    // Published only after every check, so find_held_store never returns a store that is half set
    // up.
    r.stores.emplace(key, store);
  }
  return store;
}

// Returns null both for an unknown key and for a store that has already been destroyed, whose weak
// reference has expired.
HeldStoreRef find_held_store(std::string_view key) {
  StoreRegistry& r = registry();
  std::lock_guard guard(r.mutex);
  auto it = r.stores.find(key);
  if (it == r.stores.end()) return nullptr;
  return it->second.lock();
}

// Absent (ENOENT) gives an empty optional. Any other stat error gives that OS cause. An entry that
// is not a held file, such as a symbolic link (not followed), a directory, a hard-linked file or
// one over the size limit, gives a change fault.
StoreResult<std::optional<HeldEntry>> stat_held_entry(int directory, const std::string& name) {
  auto st = os::stat_at(directory, name, os::Follow::no);
  if (!st) {
    if (st.error() == ENOENT) return std::optional<HeldEntry>();
    return std::unexpected(os::os_cause(st.error()));
  }
  if (!is_held_file(*st)) {
    return std::unexpected(store_change_fault());
  }
  return std::optional<HeldEntry>(HeldEntry{identity_of(*st), static_cast<std::uint64_t>(st->st_size),
                                            static_cast<std::uint64_t>(st->st_nlink), st->st_mode});
}

StoreStatus check_records_lock(const HeldStore& store) {
  {
    // Reopening by name, without following links, catches a directory renamed away and replaced.
    auto reopened = os::open_directory(store.parent_fd(), store.name(), os::DirectoryHandle::path_only, os::Follow::no);
    if (!reopened) return std::unexpected(store_change_fault());
    auto now = read_fd_identity(reopened->get());
    if (!now || *now != store.directory_identity()) return std::unexpected(store_change_fault());
  }
  auto by_name = stat_held_entry(store.directory_fd(), std::string(kRecordsLock));
  if (!by_name) return std::unexpected(std::move(by_name.error()));
  if (!*by_name) return std::unexpected(store_change_fault());
  auto by_handle = os::stat_fd(store.lock_fd());
  if (!by_handle) return std::unexpected(os::os_cause(by_handle.error()));
  // The lock must be the same inode both by name and by handle, and must still be a held file of
  // size zero.
  if ((*by_name)->identity != store.lock_identity() || identity_of(*by_handle) != store.lock_identity() ||
      !is_held_file(*by_handle) || (*by_name)->size != 0 || by_handle->st_size != 0) {
    return std::unexpected(store_change_fault());
  }
  return {};
}

Status verify_store_guard(HeldStore& store) {
  if (auto lock = check_records_lock(store); !lock) return std::unexpected(store_identity_error(std::move(lock.error())));
  // Each recorded leaf must still exist under the same identity; a recorded file that has vanished
  // counts as changed.
  return store.with_file_identities([&](const auto& files) -> Status {
    for (const auto& [leaf, identity] : files) {
      auto entry = stat_held_entry(store.directory_fd(), leaf);
      if (!entry) return std::unexpected(store_identity_error(std::move(entry.error())));
      if (!*entry || (*entry)->identity != identity) return std::unexpected(store_identity_error());
    }
    return {};
  });
}

Status sync_held_directory(int directory) {
  // A readable handle, not a path-only one, because syncing needs a handle that can be flushed.
  auto self = os::open_directory(directory, ".", os::DirectoryHandle::readable);
  if (!self) return identity_failure(self.error());
  if (auto synced = os::sync_fd(self->get()); !synced) return identity_failure(synced.error());
  return {};
}

// An absent metadata directory passes. Otherwise every entry must carry one of the four known
// names and be a held file. An unknown name fails, and so does an entry gone between listing and
// stat.
Status check_metadata_dir(int prefix) {
  auto directory = os::open_directory(prefix, std::string(kSoftwareStoreDirectory), os::DirectoryHandle::readable,
                                      os::Follow::no);
  if (!directory) {
    if (directory.error() == ENOENT) return {};
    return std::unexpected(software_store_error(os::os_cause(directory.error())));
  }
  auto entries = os::list_directory_sorted(directory->get());
  if (!entries) return std::unexpected(software_store_error(os::os_cause(entries.error())));
  for (const os::DirectoryEntry& entry : *entries) {
    const std::string_view n = entry.name;
    if (n != "target.lock" && n != kRecordsLock && n != kRecordsDatabase && n != kRecordsJournal) {
      return std::unexpected(software_store_error());
    }
    auto status = stat_held_entry(directory->get(), entry.name);
    if (!status) return std::unexpected(software_store_error(std::move(status.error())));
    if (!*status) return std::unexpected(software_store_error());
  }
  return {};
}

}  // namespace vss::store
