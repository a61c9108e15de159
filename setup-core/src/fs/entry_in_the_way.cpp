/*
 * Walks a relative path from a base directory handle, one component at a time and never through a
 * link. It reports the first entry in the way. On the way, that is any non-directory. At the end,
 * it is whatever entry_difference flags, a file with more than one hard link, or one whose size is
 * negative or above kFileReadBound. Any missing component yields nothing.
 */
#include "setup_core/fs/entry_in_the_way.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "setup_core/os/files.hpp"

namespace vss {
namespace {

// For example, "a/b/c" gives "c", and a path with no slash is returned whole.
std::string entry_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

os::OsResult<std::optional<PathDifference>> entry_in_the_way(int base, const std::string& path) {
  // The walk works on a duplicate, so replacing directory below never closes the caller's base.
  auto duplicate = os::duplicate_fd(base, 3);
  if (!duplicate) return os::os_failure(duplicate.error());
  os::UniqueFd directory = std::move(*duplicate);
  // Each folder on the way is looked at before it is opened, so that a link
  // or a file put in its place is named rather than merely not opened.
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    const std::string piece = path.substr(start, slash - start);
    auto found = os::stat_at(directory.get(), piece, os::Follow::no);
    if (!found) {
      if (found.error() == ENOENT) return std::nullopt;
      return os::os_failure(found.error());
    }
    if (!S_ISDIR(found->st_mode)) {
      auto difference = entry_difference(path.substr(0, slash), found->st_mode);
      // When entry_difference has nothing to say for this mode, the blocker is reported as a plain
      // file.
      if (!difference) difference = PathDifference{.path = path.substr(0, slash), .change = PathChange::file};
      return difference;
    }
    auto next = os::open_directory(directory.get(), piece, os::DirectoryHandle::path_only, os::Follow::no);
    if (!next) return os::os_failure(next.error());
    directory = std::move(*next);
    start = slash + 1;
  }
  auto found = os::stat_at(directory.get(), entry_name(path), os::Follow::no);
  if (!found) {
    if (found.error() == ENOENT) return std::nullopt;
    return os::os_failure(found.error());
  }
  if (auto difference = entry_difference(path, found->st_mode)) return difference;
  // A hard-linked file shares its content with another name, so any link count other than 1 is
  // reported.
  if (found->st_nlink != 1) return PathDifference{.path = path, .change = PathChange::linked};
  if (found->st_size < 0 || static_cast<std::uint64_t>(found->st_size) > kFileReadBound) {
    return PathDifference{.path = path, .change = PathChange::too_large};
  }
  return std::nullopt;
}

}  // namespace vss
