// Directory handles of the forward journal: opened by absolute path without
// following a link at the last piece, identified by device and inode, and
// synced so that a rename or removal inside them is durable.
#pragma once

#include <string>

#include "setup_core/error.hpp"
#include "setup_core/forward/identity_pair.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::forward {

// Opens an absolute directory path as a path-only handle. Its parent path is
// resolved as the kernel resolves it (links there are followed); its last
// piece must be a plain name and is never followed when it is a link. The
// directory's identity is read once to prove the handle usable. Every
// failure is the forward journal error.
[[nodiscard]] Result<os::UniqueFd> open_journal_directory(const std::string& absolute_path);

// Device and inode of whatever the handle (path-only included) stands for.
[[nodiscard]] Result<IdentityPair> read_journal_dir_identity(int handle);

// fsync of the directory behind the handle, through a read-only descriptor
// of its own (a path-only handle cannot be synced).
[[nodiscard]] Status sync_journal_directory(int handle);

}  // namespace vss::forward
