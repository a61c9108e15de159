/*
 * Opens a directory by absolute path as a path-only handle without following a link at its last
 * piece, reads device/inode identities from handles, and fsyncs directories. The journal code uses
 * these to bind itself to the exact directories it opened.
 */
#include "setup_core/forward/journal_directory.hpp"

#include <fcntl.h>

#include "forward/journal_failure.hpp"
#include "setup_core/os/files.hpp"

namespace vss::forward {

Result<os::UniqueFd> open_journal_directory(const std::string& absolute_path) {
  // An absolute path with a parent and a plain last piece: "/" and names
  // ending in "." or ".." have none that could be opened without following.
  const std::size_t slash = absolute_path.rfind('/');
  if (absolute_path.empty() || absolute_path.front() != '/' || slash == std::string::npos) {
    return detail::check_failure("directory path is not absolute");
  }
  const std::string name = absolute_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return detail::check_failure("directory path has no plain last piece");
  }
  // For example, "/a" gives parent "/" and name "a", and "/a/b" gives parent "/a" and name "b".
  // The parent is opened with links followed; only the last piece is opened without following.
  const std::string parent_path = slash == 0 ? std::string("/") : absolute_path.substr(0, slash);
  auto parent = os::open_directory(os::kWorkingDirectory, parent_path, os::DirectoryHandle::path_only);
  if (!parent) return detail::io_failure(parent.error());
  auto handle = os::open_directory(parent->get(), name, os::DirectoryHandle::path_only, os::Follow::no);
  if (!handle) return detail::io_failure(handle.error());
  // Reading the identity here makes a handle that cannot be stat'd fail at open rather than later.
  if (auto identity = read_journal_dir_identity(handle->get()); !identity) return std::unexpected(identity.error());
  return std::move(*handle);
}

Result<IdentityPair> read_journal_dir_identity(int handle) {
  auto identity = store::read_fd_identity(handle);
  if (!identity) return detail::io_failure(identity.error());
  return *identity;
}

Status sync_journal_directory(int handle) {
  // A path-only handle cannot be fsynced, so "." is reopened read-only through it and that
  // descriptor is synced.
  auto readable = os::open_at(handle, ".", O_RDONLY | O_DIRECTORY);
  if (!readable) return detail::io_failure(readable.error());
  if (auto synced = os::sync_fd(readable->get()); !synced) return detail::io_failure(synced.error());
  return {};
}

}  // namespace vss::forward
