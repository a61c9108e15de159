/*
 * Opens a prefix's software metadata directory, creating it with mode 0755 if absent, and takes
 * the writer lock on it. The prefix and metadata directories are identified through their handles
 * before locking. Once the lock is held, both paths are resolved again and must still reach those
 * same directories, so a swap between opening and locking is refused. The returned
 * PrefixWriterLock carries the path, the lock and both identities. recheck_locked_prefix uses them
 * to repeat the path checks later and to verify the lock.
 */
#include "setup_core/software/store/prefix_writer_lock.hpp"

#include <cerrno>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/held_store.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

const std::string kMetadataDirectory(store::kSoftwareStoreDirectory);
constexpr mode_t kCreatedDirectoryMode = 0755;


// The prefix path opened again must be the directory of `expected`.
Status check_prefix_path(const std::string& prefix_path, const Identity& expected) {
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto identity = read_handle_identity(prefix->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != expected) return store_error();
  return {};
}

// The prefix path opened once more, and its metadata directory beneath it
// (never through a link), must be the directory of `expected`.
Status check_metadata_path(const std::string& prefix_path, const Identity& expected) {
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto metadata = open_read_at(prefix->get(), kMetadataDirectory);
  if (!metadata) return store_os_error(metadata.error());
  auto identity = read_handle_identity(metadata->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != expected) return store_error();
  return {};
}

// Steps after the lock was taken; the caller releases the lock on failure.
Status check_under_lock(int prefix, int metadata, const PrefixWriterLock& held, bool created) {
  // Syncs the metadata directory, and the prefix only when the metadata directory was just created
  // in it, then checks the metadata layout.
  if (auto s = check_prefix_path(held.prefix, held.prefix_identity); !s) return s;
  if (auto s = check_metadata_path(held.prefix, held.metadata_identity); !s) return s;
  if (auto s = sync_directory_handle(metadata); !s) return s;
  if (created) {
    if (auto s = sync_directory_handle(prefix); !s) return s;
  }
  return store::check_metadata_dir(prefix);
}

}  // namespace

Result<PrefixWriterLock> open_software_metadata_dir(const std::string& prefix_path) {
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto prefix_identity = read_handle_identity(prefix->get());
  if (!prefix_identity) return std::unexpected(std::move(prefix_identity.error()));
  bool created = true;
  // EEXIST marks an existing directory, which is then checked as an existing store and left
  // unchmodded; any other failure aborts.
  if (auto made = os::make_directory_at(prefix->get(), kMetadataDirectory, kCreatedDirectoryMode); !made) {
    if (made.error() != EEXIST) return store_os_error(made.error());
    created = false;
  }
  auto metadata = os::open_directory(prefix->get(), kMetadataDirectory, os::DirectoryHandle::readable, os::Follow::no);
  if (!metadata) return store_os_error(metadata.error());
  if (created) {
    // The mode given at creation is narrowed by the umask, so it is set again through the handle.
    if (auto moded = os::change_mode_fd(metadata->get(), kCreatedDirectoryMode); !moded) {
      return store_os_error(moded.error());
    }
  }
  auto metadata_identity = read_handle_identity(metadata->get());
  if (!metadata_identity) return std::unexpected(std::move(metadata_identity.error()));
  if (!created) {
    if (auto s = store::check_metadata_dir(prefix->get()); !s) return std::unexpected(std::move(s.error()));
  }
  // The lock is taken on the metadata path text; the checks under the lock then tie that path back
  // to the identities read above.
  auto lock = acquire_target_lock(prefix_path + "/" + kMetadataDirectory);
  if (!lock) return std::unexpected(std::move(lock.error()));
  PrefixWriterLock held{prefix_path, std::move(*lock), *prefix_identity, *metadata_identity};
  // On failure `held` goes out of scope here, which releases the lock.
  if (auto s = check_under_lock(prefix->get(), metadata->get(), held, created); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return held;
}

void release_prefix_writer_lock(PrefixWriterLock lock) { release_target_lock(std::move(lock.lock)); }

// Repeats the identity checks made when the lock was taken and re-checks the metadata layout
// through a freshly opened prefix. Only then does it verify the lock itself.
Status recheck_locked_prefix(const PrefixWriterLock& lock) {
  if (auto s = check_prefix_path(lock.prefix, lock.prefix_identity); !s) return s;
  if (auto s = check_metadata_path(lock.prefix, lock.metadata_identity); !s) return s;
  {
    auto prefix = open_directory_path(lock.prefix);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    if (auto s = store::check_metadata_dir(prefix->get()); !s) return s;
  }
  return verify_prefix_writer_lock(lock.lock);
}

}  // namespace vss::software
