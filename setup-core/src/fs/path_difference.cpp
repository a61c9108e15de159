/*
 * Classifies entries found on disk as PathDifference values and turns differences into phrases for
 * messages. entry_difference maps a stat mode to what now stands at a path, how_it_differs
 * completes a sentence about that path, and what_stands_there names the kind of entry present.
 */
#include "setup_core/fs/path_difference.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "setup_core/fs/entry_kind.hpp"

namespace vss {
namespace {

// Keeps only the permission, setuid, setgid and sticky bits and prints them as four octal digits,
// so 0100644 becomes "0644"; eight bytes hold the digits and the terminator.
std::string octal_mode(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777U));
  return text;
}

}  // namespace

std::optional<PathDifference> entry_difference(std::string path, mode_t mode) {
  // A regular file yields no difference here; any other type names what replaced the path.
  if (S_ISREG(mode)) return std::nullopt;
  PathDifference difference{.path = std::move(path)};
  if (S_ISDIR(mode)) {
    difference.change = PathChange::folder;
  } else if (S_ISLNK(mode)) {
    difference.change = PathChange::link;
  } else {
    difference.change = PathChange::special;
    difference.special = special_entry_kind(mode);
  }
  return difference;
}

std::string how_it_differs(const PathDifference& difference) {
  switch (difference.change) {
    case PathChange::bytes: return "was changed";
    case PathChange::mode:
      return "had its mode changed from " + octal_mode(difference.recorded_mode) + " to " +
             octal_mode(difference.found_mode);
    case PathChange::deleted: return "was deleted";
    case PathChange::folder: return "was replaced by a folder";
    case PathChange::link: return "was replaced by a symbolic link";
    case PathChange::special: return "was replaced by " + std::string(difference.special);
    case PathChange::added: return "was added";
    case PathChange::file: return "was replaced by a file";
    case PathChange::linked: return "was given a second name (a hard link)";
    case PathChange::too_large: return "grew past the 32 MiB a file is read to";
  }
  // Reached only for a change value outside the enumerators, since every case above returns.
  return "was changed";
}

std::string_view what_stands_there(const PathDifference& difference) {
  switch (difference.change) {
    case PathChange::folder: return "folder";
    case PathChange::link: return "link";
    case PathChange::special: return "entry";
    case PathChange::bytes:
    case PathChange::mode:
    case PathChange::deleted:
    case PathChange::added:
    case PathChange::file:
    case PathChange::linked:
    case PathChange::too_large: break;
  }
  // Every change other than folder, link and special is named as a file.
  return "file";
}

}  // namespace vss
