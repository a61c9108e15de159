#include "setup_core/fs/staged_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {

namespace {

// The staging file written, synced and renamed over name beneath dirfd; the
// directory itself is not synced. destination is the path messages name.
Status stage_and_rename(int dirfd, const std::string& name, std::string_view bytes, std::optional<mode_t> mode,
                        const std::string& destination) {
  constexpr auto kUnavailable = RuntimeErrorKind::state_unavailable;
  const std::string staging_name = staging_file_name(name);
  const std::optional<std::string> parent = parent_path(destination);
  const std::string staging_text = lossy_utf8(parent ? join_path(*parent, staging_name) : staging_name);
  // A leftover of an interrupted write, or anything planted at the staging
  // name, goes first: the staging file is always a new inode of our own.
  (void)os::unlink_at(dirfd, staging_name);
  auto staging = os::open_at(dirfd, staging_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!staging) return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text, staging.error());

  const auto discard = [&] { (void)os::unlink_at(dirfd, staging_name); };
  if (auto written = os::write_all(staging->get(), bytes); !written) {
    discard();
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text, written.error());
  }

  // The final mode is set before the rename, so the new content is never
  // visible under a wider mode than the one it ends with.
  if (mode) {
    if (auto given = os::change_mode_fd(staging->get(), *mode & 07777); !given) {
      discard();
      return os::fail_with_os_error(kUnavailable, "cannot set the mode of " + staging_text, given.error());
    }
  } else if (auto existing = os::stat_at(dirfd, name, os::Follow::yes)) {
    if (auto kept = os::change_mode_fd(staging->get(), existing->st_mode & 07777); !kept) {
      discard();
      return os::fail_with_os_error(kUnavailable, "cannot preserve the mode of " + lossy_utf8(destination),
                                    kept.error());
    }
  } else if (auto fresh = os::change_mode_fd(staging->get(), 0666 & ~os::current_umask()); !fresh) {
    discard();
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text, fresh.error());
  }
  if (auto synced = os::sync_fd(staging->get()); !synced) {
    discard();
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text, synced.error());
  }
  staging->reset();

  if (auto renamed = os::rename_at(dirfd, staging_name, dirfd, name); !renamed) {
    discard();
    return os::fail_with_os_error(kUnavailable,
                                  "cannot promote " + staging_text + " to " + lossy_utf8(destination),
                                  renamed.error());
  }
  return {};
}

}  // namespace

std::string staging_file_name(std::string_view name) {
  std::string staged = ".";
  staged.append(name);
  staged.append(".staging");
  return staged;
}

Status write_staged(const std::string& destination, std::string_view bytes) {
  return write_staged(destination, bytes, StagedWriteOptions{});
}

Status write_staged(const std::string& destination, std::string_view bytes, const StagedWriteOptions& options) {
  constexpr auto kUnavailable = RuntimeErrorKind::state_unavailable;
  const auto parent = parent_path(destination);
  if (!parent) return runtime_error(kUnavailable, lossy_utf8(destination) + " has no parent directory");
  const auto name = file_name(destination);
  if (!name || !text::is_valid_utf8(*name)) {
    return runtime_error(kUnavailable, lossy_utf8(destination) + " has no usable file name");
  }

  if (auto made = os::make_directory_chain(*parent, 0777); !made) {
    return os::fail_with_os_error(kUnavailable, "cannot create " + lossy_utf8(*parent), made.error());
  }
  auto directory = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::readable);
  if (!directory) {
    const std::string staging_path = join_path(*parent, staging_file_name(*name));
    return os::fail_with_os_error(kUnavailable, "cannot stage " + lossy_utf8(staging_path), directory.error());
  }
  if (auto staged = stage_and_rename(directory->get(), *name, bytes, options.mode, destination); !staged) return staged;
  if (options.deferred_parent_sync != nullptr) {
    options.deferred_parent_sync->add(*parent);
  } else {
    (void)os::sync_fd(directory->get());
  }
  return {};
}

Status write_staged_at(int dirfd, const std::string& name, std::string_view bytes, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      !text::is_valid_utf8(name)) {
    return runtime_error(RuntimeErrorKind::state_unavailable, lossy_utf8(shown) + " has no usable file name");
  }
  if (auto staged = stage_and_rename(dirfd, name, bytes, std::nullopt, shown); !staged) return staged;
  (void)os::sync_fd(dirfd);
  return {};
}

void PendingDirectorySyncs::add(const std::string& directory) {
  directories_.insert(directory);
}

void PendingDirectorySyncs::sync_all() {
  // Each directory sync is its own journal commit; a bundle that puts every
  // file in a directory of its own would pay one per file.
  constexpr std::size_t kSyncedOneByOne = 8;
  if (directories_.size() <= kSyncedOneByOne) {
    for (const std::string& directory : directories_) fsync_directory(directory);
    directories_.clear();
    return;
  }
  struct FileSystem {
    os::UniqueFd handle;
    std::vector<std::string> directories;
  };
  std::map<dev_t, FileSystem> file_systems;
  for (const std::string& directory : directories_) {
    auto handle = os::open_directory(os::kWorkingDirectory, directory, os::DirectoryHandle::readable);
    if (!handle) continue;  // gone since its write: nothing of it to make durable
    auto status = os::stat_fd(handle->get());
    if (!status) {
      (void)os::sync_fd(handle->get());
      continue;
    }
    FileSystem& file_system = file_systems[status->st_dev];
    if (!file_system.handle) file_system.handle = std::move(*handle);
    file_system.directories.push_back(directory);
  }
  for (auto& [device, file_system] : file_systems) {
    if (os::sync_filesystem(file_system.handle.get())) continue;
    for (const std::string& directory : file_system.directories) fsync_directory(directory);
  }
  directories_.clear();
}

void fsync_directory(const std::string& directory) {
  auto handle = os::open_directory(os::kWorkingDirectory, directory, os::DirectoryHandle::readable);
  if (!handle) return;
  (void)os::sync_fd(handle->get());
}

os::OsStatus remove_file_synced(const std::string& path) {
  if (auto removed = os::unlink_at(os::kWorkingDirectory, path); !removed) return removed;
  if (auto parent = parent_path(path)) fsync_directory(*parent);
  return {};
}

}  // namespace vss
