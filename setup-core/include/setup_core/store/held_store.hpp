// Held-directory stores: a directory that the process holds open, by handle,
// by an entry in the process-wide registry and by a lock on records.lock,
// for as long as it uses the SQLite database inside it. SQLite reaches the
// files only through the records VFS, by the store's key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/store/identity.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::store {

// No store file may grow past this (256 MiB).
inline constexpr std::uint64_t kStoreFileLimit = 268435456;

inline constexpr std::string_view kRecordsLock = "records.lock";
inline constexpr std::string_view kRecordsDatabase = "records.sqlite3";
inline constexpr std::string_view kRecordsJournal = "records.sqlite3-journal";
inline constexpr std::string_view kSoftwareStoreDirectory = ".kelvo-software";

// An entry of a held directory as looked at without following a link.
struct HeldEntry {
  Identity identity;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  mode_t mode = 0;
};

// How long a process that holds the writer lock of the store's owner waits
// for records.lock: another holder can then only be a reader passing by,
// which lets go within milliseconds.
inline constexpr std::int64_t kRecordsLockWaitMilliseconds = 3000;

// Whether records.lock held elsewhere is refused at once or waited for, up to
// kRecordsLockWaitMilliseconds.
enum class LockWait : std::uint8_t { at_once, briefly };

class HeldStore;
using HeldStoreRef = std::shared_ptr<HeldStore>;

// One open held directory. The user holds one reference and every file the
// VFS has open holds another; the last one to go releases the store (unlocks
// records.lock, closes the handles, leaves the registry).
class HeldStore {
 public:
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;
  ~HeldStore();

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] bool writable() const { return writable_; }
  [[nodiscard]] int parent_fd() const { return parent_.get(); }
  [[nodiscard]] int directory_fd() const { return directory_.get(); }
  [[nodiscard]] int lock_fd() const { return lock_.get(); }
  [[nodiscard]] Identity registered_identity() const { return registered_identity_; }
  [[nodiscard]] Identity directory_identity() const { return directory_identity_; }
  [[nodiscard]] Identity lock_identity() const { return lock_identity_; }

  // Runs fn(map of leaf -> identity first seen) under the store mutex.
  template <typename Fn>
  decltype(auto) with_file_identities(Fn&& fn) {
    std::lock_guard guard(files_mutex_);
    return fn(file_identities_);
  }

  // The SQLite path of one of the store's files: "{key}/{leaf}".
  [[nodiscard]] std::string vfs_path(std::string_view leaf) const;

 private:
  friend Result<HeldStoreRef> open_held_store(int parent, const std::string& name, os::UniqueFd directory,
                                              bool writable, LockWait wait);
  HeldStore() = default;

  std::string name_;
  std::string key_;
  Identity registered_identity_;
  Identity directory_identity_;
  Identity lock_identity_;
  std::mutex files_mutex_;
  std::map<std::string, Identity, std::less<>> file_identities_;
  os::UniqueFd parent_;
  os::UniqueFd directory_;
  os::UniqueFd lock_;
  bool writable_ = false;
};

// Holds `directory`, the child `name` of `parent` that the caller opened,
// taking ownership of it (closed on every failure). A writer creates an empty
// records.lock (0600) and locks it exclusively, a reader needs one and locks
// it shared; neither waits unless `wait` says so. Refusals: "transaction
// metadata is already open" (this process holds the directory), "transaction
// metadata is held by another process" (both lock_unavailable), the store
// identity error otherwise. A failure leaves the registry as it was.
[[nodiscard]] Result<HeldStoreRef> open_held_store(int parent, const std::string& name, os::UniqueFd directory,
                                                   bool writable, LockWait wait = LockWait::at_once);

// The live store with this key, or null when there is none (never opened,
// or released).
[[nodiscard]] HeldStoreRef find_held_store(std::string_view key);

// Status of `name` beneath `directory`, not following a link: nullopt when
// absent; a present entry must be a single-link regular file of at most
// 256 MiB, else the store change error.
[[nodiscard]] StoreResult<std::optional<HeldEntry>> stat_held_entry(int directory, const std::string& name);

// Proves the held directory is still the child `name` of the parent and that
// records.lock, by name and by handle, is the empty file that was locked.
[[nodiscard]] StoreStatus check_records_lock(const HeldStore& store);

// check_records_lock plus every database file the VFS has recorded; any
// difference is the store identity error. Run after every statement.
[[nodiscard]] Status verify_store_guard(HeldStore& store);

// Flushes the held directory itself; failure is the store identity error.
[[nodiscard]] Status sync_held_directory(int directory);

// The software store's directory of a prefix holds nothing but its four
// files; an absent directory passes. Failure is the software store error.
[[nodiscard]] Status check_metadata_dir(int prefix);

}  // namespace vss::store
