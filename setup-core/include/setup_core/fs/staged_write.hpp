// Replacing a file so that a crash leaves either the old or the new content,
// and removals whose directory entry is made durable.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/os/result.hpp"

namespace vss {

// The staging name of a destination file name: ".{}.staging".
[[nodiscard]] std::string staging_file_name(std::string_view name);

// Replaces the destination's content atomically: writes ".{name}.staging"
// beside it (created afresh beneath the parent's handle, mode 0600, never
// through a link), syncs it, gives it its final mode (the destination's
// permission bits when it exists, else 0666 less the umask) and renames it
// over the destination; then syncs the parent. Missing parents are created.
// On failure the destination is untouched and the staging file removed.
[[nodiscard]] Status write_staged(const std::string& destination, std::string_view bytes);

// Directories whose entries a batch of staged writes changed, each synced
// once when the batch is done rather than once per renamed file.
class PendingDirectorySyncs {
 public:
  void add(const std::string& directory);
  // Makes every directory added since the last call durable; best effort,
  // like fsync_directory. A few are synced one by one; past that, each file
  // system they lie on is committed once.
  void sync_all();

 private:
  std::set<std::string> directories_;
};

struct StagedWriteOptions {
  // The destination's final permission bits, given to the staging file
  // before its sync and rename; without one, as write_staged.
  std::optional<mode_t> mode;
  // When set, the parent is added here rather than synced after the rename;
  // the caller syncs it before anything relies on the new entry.
  PendingDirectorySyncs* deferred_parent_sync = nullptr;
};

// write_staged with the options above. The staging file's own bytes are
// always synced before its rename.
[[nodiscard]] Status write_staged(const std::string& destination, std::string_view bytes,
                                  const StagedWriteOptions& options);

// write_staged of the entry `name` (one component) beneath an open directory,
// which is synced after the rename: the file lands in that directory even if
// it is renamed meanwhile. REQUIRES: dirfd is readable (not a path-only
// handle), or its sync is skipped. shown is the path messages name.
[[nodiscard]] Status write_staged_at(int dirfd, const std::string& name, std::string_view bytes,
                                     const std::string& shown);

// Syncs a directory's entries to disk; best effort, never fails.
void fsync_directory(const std::string& directory);

// Unlinks path, then syncs its parent (best effort). The unlink's errno is
// returned as is, for the caller to word.
[[nodiscard]] os::OsStatus remove_file_synced(const std::string& path);

}  // namespace vss
