/*
 * Takes an exclusive advisory lock on target.lock inside a control directory and tracks, for the
 * whole process, which locks this process holds. acquire_target_lock first claims the path in a
 * mutex-guarded registry, so a second holder in the same process is refused. It then opens the
 * file through the parent directory, requires a single-link regular file, takes a non-blocking
 * exclusive lock and records the file's device and inode. release undoes these steps, and
 * verify_prefix_writer_lock checks that the path still names the file that was locked.
 */
#include "setup_core/lock/target_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/locks.hpp"

namespace vss {
namespace {

constexpr const char* kLockFileName = "target.lock";

// Paths compare by their components: repeated separators, "." components and
// a trailing separator make no difference.
std::string registry_key(std::string_view path) {
  // An absolute path keeps its leading "/" and each later component gets a separator, so
  // components a and b give "/a/b" for "/a//b/" and "a/b" for "a/b/".
  std::string key = path.starts_with('/') ? "/" : "";
  for (const std::string_view part : path_components(path)) {
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key.append(part);
  }
  return key;
}

// paths_ refuses a second acquisition of the same path in this process, while files_ lets
// holds_target_lock_file recognise a locked file by identity; one mutex guards both sets.
class HeldLockRegistry {
 public:
  // False when the path is already held.
  bool insert(std::string_view path) {
    std::lock_guard guard(mutex_);
    return paths_.insert(registry_key(path)).second;
  }
  void erase(std::string_view path) {
    std::lock_guard guard(mutex_);
    paths_.erase(registry_key(path));
  }
  // The lock files held, by device and inode: a path names a file only
  // until someone renames a directory above it.
  void hold_file(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard guard(mutex_);
    files_.emplace(device, inode);
  }
  void drop_file(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard guard(mutex_);
    files_.erase({device, inode});
  }
  bool holds_file(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard guard(mutex_);
    return files_.contains({device, inode});
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> paths_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> files_;
};

HeldLockRegistry& held_locks() {
  // A function-local static is built on first use and shared by every thread.
  static HeldLockRegistry registry;
  return registry;
}

// Only a regular file with exactly one link counts as the lock; opening and verification both
// apply this test.
bool is_single_link_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

struct OpenedLock {
  os::UniqueFd file;
  struct stat identity;
};

std::expected<OpenedLock, ErrorCause> open_lock_file(const std::string& control_directory) {
  const auto parent = parent_path(control_directory);
  if (!parent) return std::unexpected(os::text_cause("control directory has no parent"));
  const auto name = file_name(control_directory);
  if (!name) return std::unexpected(os::text_cause("control directory has no name"));
  // The control directory is opened by name through its parent, and the lock file is opened
  // relative to that handle, so later steps use these handles instead of resolving the full path
  // again.
  auto parent_handle = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::path_only);
  if (!parent_handle) return std::unexpected(os::os_cause(parent_handle.error()));
  auto control = os::open_at(parent_handle->get(), *name, O_RDONLY | O_DIRECTORY);
  if (!control) return std::unexpected(os::os_cause(control.error()));
  // An absent file is created with mode 0600 and an existing one is reused; its contents are never
  // read or written here.
  auto file = os::open_at(control->get(), kLockFileName, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!file) return std::unexpected(os::os_cause(file.error()));
  auto st = os::stat_fd(file->get());
  if (!st) return std::unexpected(os::os_cause(st.error()));
  if (!is_single_link_regular(*st)) return std::unexpected(os::text_cause("lock is not a regular file"));
  return OpenedLock{std::move(*file), *st};
}

}  // namespace

TargetLock& TargetLock::operator=(TargetLock&& other) noexcept {
  if (this != &other) {
    // Releasing first unlocks and deregisters the lock this object held before, rather than
    // overwriting it while it is still registered.
    release();
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    file_ = std::move(other.file_);
  }
  return *this;
}

void TargetLock::release() {
  // Without a valid file there is nothing to undo, so calling release again does nothing.
  if (!file_.valid()) return;
  (void)os::unlock(file_.get());
  held_locks().drop_file(device_, inode_);
  release_held_lock(path_);
  file_.reset();
}

Result<TargetLock> acquire_target_lock(const std::string& control_directory) {
  const std::string lock_path = join_path(control_directory, kLockFileName);
  const std::string shown = lossy_utf8(lock_path);
  // The registry claim comes first, so each failure after it must undo the claim with
  // release_held_lock, as both error paths below do.
  if (!held_locks().insert(lock_path)) {
    return runtime_error(RuntimeErrorKind::lock_unavailable, "this process already holds " + shown);
  }
  auto opened = open_lock_file(control_directory);
  if (!opened) {
    release_held_lock(lock_path);
    return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable, "cannot open lock file " + shown,
                                        std::move(opened.error())));
  }
  // Non-blocking: a lock held by another process fails at once with lock_unavailable instead of
  // waiting.
  if (auto locked = os::lock_exclusive_nonblocking(opened->file.get()); !locked) {
    opened->file.reset();
    release_held_lock(lock_path);
    return os::fail_with_os_error(RuntimeErrorKind::lock_unavailable, "another process holds " + shown,
                                  locked.error());
  }
  // The identity comes from the stat of the opened descriptor, so it describes the file actually
  // locked, not whatever the path names later.
  const auto device = static_cast<std::uint64_t>(opened->identity.st_dev);
  const auto inode = static_cast<std::uint64_t>(opened->identity.st_ino);
  held_locks().hold_file(device, inode);
  return TargetLock(lock_path, device, inode, std::move(opened->file));
}

// Reopens the stored lock path's parent and stats target.lock without following links. It passes
// only while that entry is still a single-link regular file with the device and inode recorded at
// acquisition, so a renamed directory above it or a replaced file yields state_unavailable.
Status verify_prefix_writer_lock(const TargetLock& lock) {
  const auto fail = [](ErrorCause cause) {
    return std::unexpected(
        RuntimeError(RuntimeErrorKind::state_unavailable, "the prefix writer lock was replaced", std::move(cause)));
  };
  const auto parent = parent_path(lock.path());
  if (!parent) return fail(os::text_cause("lock has no parent"));
  auto directory = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::path_only);
  if (!directory) return fail(os::os_cause(directory.error()));
  auto st = os::stat_at(directory->get(), kLockFileName, os::Follow::no);
  if (!st) return fail(os::os_cause(st.error()));
  if (!is_single_link_regular(*st) || static_cast<std::uint64_t>(st->st_dev) != lock.device() ||
      static_cast<std::uint64_t>(st->st_ino) != lock.inode()) {
    return fail(os::text_cause("the held lock entry changed"));
  }
  return {};
}

void release_held_lock(const std::string& lock_path) { held_locks().erase(lock_path); }

// Matching by device and inode recognises a file this process has locked under any path that
// reaches it.
bool holds_target_lock_file(std::uint64_t device, std::uint64_t inode) {
  return held_locks().holds_file(device, inode);
}

// Taking the lock by value ends it here: its destructor unlocks, deregisters
// and closes.
void release_target_lock(TargetLock lock) { (void)lock; }

}  // namespace vss
