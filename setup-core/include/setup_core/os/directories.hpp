// Names in directories: create, remove, rename, link, list, canonicalize,
// resolve.
// Relative paths resolve against dirfd (kWorkingDirectory for the process's
// working directory); absolute paths ignore it. A path or name holding a
// zero byte fails with EINVAL before any system call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "setup_core/os/result.hpp"

namespace vss::os {

// mkdirat; an existing entry fails with EEXIST.
[[nodiscard]] OsStatus make_directory_at(int dirfd, const std::string& path, mode_t mode);
// Creates path and any missing ancestors (mode before the umask); an existing
// directory at any step is fine, an existing non-directory fails with ENOTDIR
// or EEXIST. Links among existing ancestors are followed.
[[nodiscard]] OsStatus make_directory_chain(const std::string& path, mode_t mode);
// unlinkat; remove_directory selects AT_REMOVEDIR.
[[nodiscard]] OsStatus unlink_at(int dirfd, const std::string& path, bool remove_directory = false);
[[nodiscard]] OsStatus rename_at(int from_dirfd, const std::string& from, int to_dirfd, const std::string& to);
// renameat2 RENAME_NOREPLACE: fails with EEXIST when `to` exists.
[[nodiscard]] OsStatus rename_at_noreplace(int from_dirfd, const std::string& from, int to_dirfd,
                                           const std::string& to);
// renameat2 RENAME_EXCHANGE: swaps the two entries atomically, each keeping
// its inode; both must exist (ENOENT otherwise). EINVAL or ENOSYS where the
// file system or kernel cannot exchange.
[[nodiscard]] OsStatus exchange_at(int dirfd_a, const std::string& a, int dirfd_b, const std::string& b);
[[nodiscard]] OsStatus symlink_at(const std::string& link_target, int dirfd, const std::string& path);
// The link's target bytes, whatever their length.
[[nodiscard]] OsResult<std::string> read_link_at(int dirfd, const std::string& path);

// Removes the entry name beneath dirfd and, for a directory, everything in it.
// Never follows a symbolic link (a link is removed as itself). An absent name
// succeeds.
[[nodiscard]] OsStatus remove_tree_at(int dirfd, const std::string& name);

struct DirectoryEntry {
  std::string name;
  unsigned char type = 0;  // DT_* of the listing; DT_UNKNOWN where the file system gives none
};

// The entries of the directory behind dirfd (any handle, O_PATH included),
// without "." and "..", in the order the file system lists them.
[[nodiscard]] OsResult<std::vector<DirectoryEntry>> list_directory(int dirfd);
// The same, sorted by the bytes of the names.
[[nodiscard]] OsResult<std::vector<DirectoryEntry>> list_directory_sorted(int dirfd);
// The entries listed before the listing failed, and that failure (error 0:
// the listing reached its end). For callers that keep what was seen so far.
struct PartialListing {
  std::vector<DirectoryEntry> entries;
  int error = 0;
};
[[nodiscard]] PartialListing list_directory_partial(int dirfd);
// As list_directory, but fails with E2BIG as soon as more than max_entries
// names have been listed, so an enormous directory is never held whole.
[[nodiscard]] OsResult<std::vector<DirectoryEntry>> list_directory_at_most(int dirfd, std::size_t max_entries);

// realpath: every symbolic link resolved, "." and ".." removed; the path must
// exist.
[[nodiscard]] OsResult<std::string> canonicalize(const std::string& path);
// The absolute path that `path` names once every symbolic link of its existing
// part is resolved: "." and repeated or final "/" dropped, ".." taken back
// one component, and the tail that does not exist (yet) appended as written.
// A relative path starts at the working directory. Fails with ENOTDIR when a
// component that is not a directory is followed by more, ELOOP after 40
// links, and with any other error a lookup of the existing part gives.
[[nodiscard]] OsResult<std::string> resolve_path(const std::string& path);

}  // namespace vss::os
