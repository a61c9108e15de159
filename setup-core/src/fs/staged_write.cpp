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

constexpr auto kUnavailable = RuntimeErrorKind::state_unavailable;

// The path messages name for the staging file of destination.
std::string staging_text_of(const std::string& destination, const std::string& staging_name) {
  const std::optional<std::string> parent = parent_path(destination);
  return lossy_utf8(parent ? join_path(*parent, staging_name) : staging_name);
}

// The staging file of name beneath dirfd, written with bytes and given its
// final mode, still open and not synced. On failure it is removed.
Result<os::UniqueFd> write_staging_file(int dirfd, const std::string& name, std::string_view bytes,
                                        std::optional<mode_t> mode, const std::string& destination) {
  const std::string staging_name = staging_file_name(name);
  const std::string staging_text = staging_text_of(destination, staging_name);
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
  return std::move(*staging);
}

// The staging file's rename over name beneath dirfd; on failure the staging
// file is removed.
Status promote_staging_file(int dirfd, const std::string& name, const std::string& destination) {
  const std::string staging_name = staging_file_name(name);
  if (auto renamed = os::rename_at(dirfd, staging_name, dirfd, name); !renamed) {
    (void)os::unlink_at(dirfd, staging_name);
    return os::fail_with_os_error(kUnavailable,
                                  "cannot promote " + staging_text_of(destination, staging_name) + " to " +
                                      lossy_utf8(destination),
                                  renamed.error());
  }
  return {};
}

// The staging file written, synced and renamed over name beneath dirfd; the
// directory itself is not synced. destination is the path messages name.
Status stage_and_rename(int dirfd, const std::string& name, std::string_view bytes, std::optional<mode_t> mode,
                        const std::string& destination) {
  auto staging = write_staging_file(dirfd, name, bytes, mode, destination);
  if (!staging) return std::unexpected(std::move(staging.error()));
  if (auto synced = os::sync_fd(staging->get()); !synced) {
    (void)os::unlink_at(dirfd, staging_file_name(name));
    return os::fail_with_os_error(kUnavailable,
                                  "cannot stage " + staging_text_of(destination, staging_file_name(name)),
                                  synced.error());
  }
  staging->reset();
  return promote_staging_file(dirfd, name, destination);
}

// The destination's parent and file name, checked as write_staged checks
// them, the parent created when missing.
struct DestinationParts {
  std::string parent;
  std::string name;
};

Result<DestinationParts> prepare_destination(const std::string& destination) {
  const auto parent = parent_path(destination);
  if (!parent) return runtime_error(kUnavailable, lossy_utf8(destination) + " has no parent directory");
  const auto name = file_name(destination);
  if (!name || !text::is_valid_utf8(*name)) {
    return runtime_error(kUnavailable, lossy_utf8(destination) + " has no usable file name");
  }
  if (auto made = os::make_directory_chain(*parent, 0777); !made) {
    return os::fail_with_os_error(kUnavailable, "cannot create " + lossy_utf8(*parent), made.error());
  }
  return DestinationParts{*parent, *name};
}

Result<os::UniqueFd> open_parent(const DestinationParts& parts) {
  auto directory = os::open_directory(os::kWorkingDirectory, parts.parent, os::DirectoryHandle::readable);
  if (!directory) {
    const std::string staging_path = join_path(parts.parent, staging_file_name(parts.name));
    return os::fail_with_os_error(kUnavailable, "cannot stage " + lossy_utf8(staging_path), directory.error());
  }
  return std::move(*directory);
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
  if (options.batch != nullptr) {
    return options.batch->stage(destination, bytes, options.mode, std::string(options.digest));
  }
  auto parts = prepare_destination(destination);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto directory = open_parent(*parts);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (auto staged = stage_and_rename(directory->get(), parts->name, bytes, options.mode, destination); !staged) {
    return staged;
  }
  if (options.deferred_parent_sync != nullptr) {
    options.deferred_parent_sync->add(parts->parent);
  } else {
    (void)os::sync_fd(directory->get());
  }
  return {};
}

StagedWriteBatch::~StagedWriteBatch() { discard_from(0); }

Status StagedWriteBatch::stage(const std::string& destination, std::string_view bytes, std::optional<mode_t> mode,
                               std::string digest) {
  auto parts = prepare_destination(destination);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto directory = open_parent(*parts);
  if (!directory) return std::unexpected(std::move(directory.error()));
  const std::string staging_name = staging_file_name(parts->name);
  auto directory_status = os::stat_fd(directory->get());
  if (!directory_status) {
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text_of(destination, staging_name),
                                  directory_status.error());
  }
  // Where the kernel's syncfs reports no writeback error, one sync of the
  // file system could not show a failed write: each file is synced on its
  // own as it is staged, so still before any rename.
  const bool sync_each = !os::sync_filesystem_reports_errors();
  // The file system's sync handle is opened before its first file is
  // written: its sync then reports a writeback failure of any of them.
  if (!sync_each && !file_systems_.contains(directory_status->st_dev)) {
    auto handle = open_parent(*parts);
    if (!handle) return std::unexpected(std::move(handle.error()));
    file_systems_.emplace(directory_status->st_dev, std::move(*handle));
  }
  auto staging = write_staging_file(directory->get(), parts->name, bytes, mode, destination);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const auto refuse = [&](const auto& error) {
    (void)os::unlink_at(directory->get(), staging_name);
    return os::fail_with_os_error(kUnavailable, "cannot stage " + staging_text_of(destination, staging_name), error);
  };
  if (sync_each) {
    if (auto synced = os::sync_fd(staging->get()); !synced) return refuse(synced.error());
  }
  auto staged = os::stat_fd(staging->get());
  if (!staged) return refuse(staged.error());
  staged_.push_back(Staged{std::move(parts->parent), std::move(parts->name), destination,
                           FileStamp::of(*directory_status), FileStamp::of(*staged), std::move(digest)});
  return {};
}

Status StagedWriteBatch::commit() {
  if (staged_.empty()) {
    file_systems_.clear();
    return {};
  }
  for (const auto& [device, handle] : file_systems_) {
    if (auto synced = os::sync_filesystem(handle.get()); !synced) {
      const Staged& first = staged_.front();
      const std::string shown = staging_text_of(first.destination, staging_file_name(first.name));
      discard_from(0);
      return os::fail_with_os_error(kUnavailable, "cannot stage " + shown, synced.error());
    }
  }
  file_systems_.clear();
  PendingDirectorySyncs directories;
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const Staged& file = staged_[i];
    // Renamed beneath the directory it was staged in, or not at all.
    auto directory = open_staged_directory(file);
    if (!directory) {
      discard_from(i);
      directories.sync_all();
      return std::unexpected(std::move(directory.error()));
    }
    if (auto promoted = promote_staging_file(directory->get(), file.name, file.destination); !promoted) {
      discard_from(i + 1);
      directories.sync_all();
      return promoted;
    }
    directories.add(file.directory);
    if (file.digest.empty()) continue;
    // Known by its digest only while it is still the inode staged, unchanged
    // since its last write.
    auto placed = os::stat_at(directory->get(), file.name, os::Follow::no);
    if (!placed) continue;
    const FileStamp stamp = FileStamp::of(*placed);
    if (S_ISREG(placed->st_mode) && stamp.device == file.staged.device && stamp.inode == file.staged.inode &&
        stamp.size == file.staged.size && stamp.mtime_sec == file.staged.mtime_sec &&
        stamp.mtime_nsec == file.staged.mtime_nsec) {
      written_.insert_or_assign(file.destination, KnownFile{stamp, file.digest});
    }
  }
  staged_.clear();
  directories.sync_all();
  return {};
}

Result<os::UniqueFd> StagedWriteBatch::open_staged_directory(const Staged& file) {
  auto directory = open_parent(DestinationParts{file.directory, file.name});
  if (!directory) return directory;
  auto now = os::stat_fd(directory->get());
  if (!now || now->st_dev != file.directory_stamp.device || now->st_ino != file.directory_stamp.inode) {
    const std::string shown = staging_text_of(file.destination, staging_file_name(file.name));
    return os::fail_with_os_error(kUnavailable, "cannot promote " + shown + " to " + lossy_utf8(file.destination),
                                  now ? ESTALE : now.error());
  }
  return directory;
}

void StagedWriteBatch::discard_from(std::size_t first) {
  // Only beneath the directory each file was staged in: a staging name in a
  // directory put in its place is not ours.
  for (std::size_t i = first; i < staged_.size(); ++i) {
    if (auto directory = open_staged_directory(staged_[i])) {
      (void)os::unlink_at(directory->get(), staging_file_name(staged_[i].name));
    }
  }
  staged_.clear();
  file_systems_.clear();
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
