// How what stands at a path now differs from what a record says it held: a
// value every check that compares the live target with a record answers, so
// that the refusal built from it says which path and how, in one wording.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vss {

// The largest file a check reads to compare it: 32 MiB (too_large names one
// past it).
inline constexpr std::uint64_t kFileReadBound = 33554432;

enum class PathChange {
  bytes,    // a file still, holding other bytes
  mode,     // the recorded bytes, another mode
  deleted,  // nothing stands there
  folder,   // a folder stands there
  link,     // a symbolic link stands there
  special,  // a FIFO, a socket or a device stands there
  added,    // a file where the record holds none
  file,     // a file where a folder was
  linked,   // a file that another name now leads to as well (a hard link)
  too_large,  // a file grown past the bound a file is read to
};

struct PathDifference {
  std::string path;  // relative to the directory the record describes
  PathChange change = PathChange::bytes;
  // For special: special_entry_kind's words ("a FIFO").
  std::string_view special;
  // For mode: the permission bits recorded and found.
  std::uint32_t recorded_mode = 0;
  std::uint32_t found_mode = 0;
  friend bool operator==(const PathDifference&, const PathDifference&) = default;
};

// The difference an entry that is not a regular file makes, from its mode
// read without following a link (folder, link or special); none for a
// regular file.
[[nodiscard]] std::optional<PathDifference> entry_difference(std::string path, mode_t mode);

// How it differs, as the rest of a sentence whose subject is the path: "was
// changed", "had its mode changed from 0644 to 0600", "was deleted", "was
// replaced by a folder", "was replaced by a symbolic link", "was replaced by
// a FIFO", "was added", "was replaced by a file", "was given a second name
// (a hard link)", "grew past the 32 MiB a file is read to".
[[nodiscard]] std::string how_it_differs(const PathDifference& difference);

// What a person moves aside to keep it: "file", "folder", "link" or "entry".
[[nodiscard]] std::string_view what_stands_there(const PathDifference& difference);

}  // namespace vss
