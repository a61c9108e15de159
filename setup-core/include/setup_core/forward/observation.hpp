// Observing one path beneath a directory handle: the identities of the
// directories that lead to it and the stamp of the file itself, read so that
// a change made by somebody else while we look is noticed rather than
// recorded. Nothing here follows a symbolic link, blocks on a special file or
// writes anything; every failure is the forward journal error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/forward/identity_pair.hpp"
#include "setup_core/fs/path_difference.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::forward {

// The largest file a change observes or writes: 32 MiB.
inline constexpr std::uint64_t kMaxFileContentBytes = kFileReadBound;

// The observed state of one regular file.
struct Stamp {
  IdentityPair identity;   // device and inode of the open file
  std::string digest;      // "sha256:" and 64 lowercase hex digits of the bytes read
  std::uint64_t length = 0;
  std::uint32_t mode = 0;  // permission bits, masked with 0o777
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Parent directory path relative to the base ("a", "a/b") to its identity,
// from the top down; std::string orders keys by their bytes.
using ParentMap = std::map<std::string, IdentityPair>;

// The observed state of one path: every existing parent directory, and the
// file or none when the path (or one of its parents) does not exist.
struct Observation {
  ParentMap parents;
  std::optional<Stamp> file;
  friend bool operator==(const Observation&, const Observation&) = default;
};

// An observation with the file's bytes; bytes is present exactly when
// observation.file is.
struct FileObservation {
  Observation observation;
  std::optional<std::string> bytes;
};

// A file as observe_file saw it.
struct ObservedFile {
  Stamp stamp;
  std::string bytes;
};

// What open_parent_chain reached: the handle of the path's immediate parent
// (invalid when the walk stopped at a missing directory) and the identities
// of the directories it passed.
struct ParentChain {
  os::UniqueFd parent;
  ParentMap parents;
};

// A change path: 1 to 4096 bytes, no NUL, ":" or backslash, at most 64
// pieces split at "/", no piece empty, "." or "..", and no piece ending with
// "." or a space.
[[nodiscard]] bool check_change_path(std::string_view path);

// Walks the directories of path beneath base (a directory handle, which is
// duplicated, never consumed), one piece at a time and never through a link.
// A missing directory ends the walk with no parent handle when create is
// false; with create it is made (mode 0o777 less the umask) and synced into
// its own parent. A link, a file in the place of a directory or any other
// failure is the error. Directories made before a later failure stay.
[[nodiscard]] Result<ParentChain> open_parent_chain(int base, std::string_view path, bool create);

// Reads the file name beneath a directory handle: absent when there is no
// such entry; otherwise it must be a regular file with one link, at most
// 32 MiB, whose size, modification time, link count and permission bits did
// not change while it was read and whose name still leads to it. Opened
// non-blocking, so a FIFO at the name is refused rather than waited on.
[[nodiscard]] Result<std::optional<ObservedFile>> observe_file(int directory, const std::string& name);

// Observes a change path beneath base. The parent directories are walked
// twice, before and after the file is read, and must agree.
[[nodiscard]] Result<FileObservation> observe_path(int base, std::string_view path);

// Observes a change path beneath the directory at an absolute path, and
// requires that directory to be the same (device and inode) before and after.
// An absent file or parent is not an error.
[[nodiscard]] Result<FileObservation> observe_directory_file(const std::string& directory_path,
                                                             std::string_view path);

// Every recorded parent must be observed with the same identity; parents
// observed now that were not recorded are allowed. A failure names the first
// parent that differs (forward_parent_changed_error).
[[nodiscard]] Status check_recorded_parents(const ParentMap& recorded, const ParentMap& observed);

// The same parents exactly: check_recorded_parents, and no parent observed
// now that was not recorded.
[[nodiscard]] Status check_same_parents(const ParentMap& recorded, const ParentMap& observed);

// The same file state: both absent, or the same digest, length and mode. The
// file's own device and inode are not compared: an editor that saves a file
// unchanged (a copy renamed over it) leaves the same state in a new inode.
[[nodiscard]] bool same_file_state(const std::optional<Stamp>& a, const std::optional<Stamp>& b);

// Same parents (keys and identities: a directory swapped in is a change) and
// the same file state.
[[nodiscard]] bool same_observation(const Observation& a, const Observation& b);

}  // namespace vss::forward
