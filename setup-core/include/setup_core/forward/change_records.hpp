// The change of one path from a recorded before state to an after state,
// and the per-path compare-and-swap that carries it out so that it can be
// run again after any interruption: a path already in its after state is
// left alone, a path in exactly its before state is changed, anything else
// is refused untouched. Every failure is the forward journal error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/fs/path_difference.hpp"

namespace vss::forward {

// The new content of a path.
struct FileContent {
  std::string bytes;       // at most 32 MiB
  std::uint32_t mode = 0;  // 0o400 to 0o777, set exactly whatever the umask
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

// One entry of a change list.
struct ForwardChange {
  std::string path;                  // a change path, relative to the base
  Observation before;                // the planned parents and file (or none)
  std::optional<FileContent> after;  // none: the path must end absent
};

// Refuses more than 32 MiB of bytes or a mode outside 0o400..0o777.
[[nodiscard]] Result<FileContent> new_file_content(std::string bytes, std::uint32_t mode);

// True when the observed file is in the after state: both absent, or the
// same digest, length and mode (identity is not compared: the file is new).
[[nodiscard]] bool matches_after_state(const std::optional<Stamp>& stamp, const std::optional<FileContent>& content);

// True when the observed file is one neither the change's before state nor
// its after state accounts for: somebody's bytes, which no step writes over
// or removes. Nothing at the path holds nobody's bytes: the after state may
// be written there (a person who moved the file aside keeps it that way).
[[nodiscard]] bool holds_foreign_bytes(const std::optional<Stamp>& stamp, const ForwardChange& change);

// Writes content into the staging name beneath the staging directory, mode
// exactly content.mode, synced with its directory. A staging file already
// there must hold a prefix of the same bytes (the remains of an interrupted
// write); it is replaced. Anything else there is refused.
[[nodiscard]] Status stage_new_content(int staging_directory, const std::string& staging_name,
                                       const FileContent& content);

// Removes a staging file at the name that holds a prefix of content's bytes
// (the remains of an interrupted write of them); none there is success, and
// anything else there is refused and left.
[[nodiscard]] Status clear_staging_remains(int staging_directory, const std::string& staging_name,
                                           const FileContent& content);

// Settles what an interrupted run left under staging_name: a prefix of
// the change's own bytes, or the before state that came out of the path,
// is removed; anything else is someone's bytes, moved beside the change's
// file as "{name}.kept" (or "{name}.kept-N"), whose path relative to base
// is answered. A link or special file there is refused and left.
[[nodiscard]] Result<std::optional<std::string>> settle_staging_remains(int base, int staging_directory,
                                                                        const std::string& staging_name,
                                                                        const ForwardChange& change);

// The per-path compare-and-swap of change beneath base, the swap itself
// free of a window for a writer: the staged file is exchanged with what
// stands at the path (a removal moves it under the staging name) and what
// came out is compared with the state looked at. Something else is put
// back, nothing of the change is left in place, and how it differs is
// answered (none: the path is in its after state). Bytes that cannot be put
// back are kept beside the file, and the error names them.
[[nodiscard]] Result<std::optional<PathDifference>> apply_change_or_difference(int base, int staging_directory,
                                                                               const std::string& staging_name,
                                                                               const ForwardChange& change);

// The per-path compare-and-swap of change beneath base, staging new bytes
// under staging_name in staging_directory. REQUIRES: the caller holds the
// target's lock. Nothing is rolled back: a failure leaves the before state
// (perhaps with made parent directories and a staging file, which the next
// run reuses) or the after state. A difference met at the swap is the
// error forward_path_changed_error gives for it.
[[nodiscard]] Status apply_change(int base, int staging_directory, const std::string& staging_name,
                                  const ForwardChange& change);

}  // namespace vss::forward
