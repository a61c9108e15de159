// What stands at each path a recovery reads or writes, and at each folder on
// its way, looked at before the first change.
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <optional>
#include <utility>

#include "setup_core/forward/logged_difference.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "wire/recovery/recovery_steps.hpp"
#include "wire/recovery/recovery_text.hpp"

namespace vss::wire::recovery_steps {
namespace {

// Whether the recovery cannot go past what stands: an entry no reader opens
// (a FIFO, a socket, a device) at the path, or anything but a folder on the
// way to it. A folder, a link, a second name or an outsized file at the path
// itself are met by the steps that capture and restore it, in their words.
bool stands_in_the_way(const std::string& path, const PathDifference& difference) {
  return difference.change == PathChange::special || difference.path != path;
}

// The most entries of an owned folder looked at: a tree this large is no
// provider's, and the capture that copies it answers for it.
constexpr std::size_t kMostEntriesLookedAt = 100000;

// The first FIFO, socket or device beneath the folder open at directory
// (path names it, relative to the target), in the order of the names; no
// link is followed, and an entry that cannot be looked at is left to the
// steps that copy the folder, in their words.
std::optional<PathDifference> special_entry_beneath(int directory, const std::string& path, std::size_t& budget) {
  auto entries = os::list_directory_sorted(directory);
  if (!entries) return std::nullopt;
  for (const os::DirectoryEntry& entry : *entries) {
    if (budget == 0) return std::nullopt;
    --budget;
    const std::string child = path + "/" + entry.name;
    if (child.size() >= PATH_MAX) continue;
    auto st = os::stat_at(directory, entry.name, os::Follow::no);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      auto opened = os::open_directory(directory, entry.name, os::DirectoryHandle::readable, os::Follow::no);
      if (!opened) continue;
      if (auto found = special_entry_beneath(opened->get(), child, budget)) return found;
    } else if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) {
      return entry_difference(child, st->st_mode);
    }
  }
  return std::nullopt;
}

// What stands in the way at path or beneath it: the entry entry_standing_at
// names, or, where path is a folder the restore copies and walks whole, the
// first special entry in it.
std::optional<PathDifference> in_the_way_at(int base, const std::string& path, std::size_t& budget) {
  auto standing = forward::entry_standing_at(base, path);
  if (!standing) return std::nullopt;
  if (*standing) {
    if (stands_in_the_way(path, **standing)) return **standing;
    if ((*standing)->change != PathChange::folder) return std::nullopt;
  }
  auto folder = os::open_beneath(base, path, O_RDONLY | O_DIRECTORY);
  if (!folder) return std::nullopt;
  return special_entry_beneath(folder->get(), path, budget);
}

}  // namespace

ProviderResult<void> refuse_entries_in_the_way(const ManagedTarget& managed, const std::vector<std::string>& paths) {
  const std::string& target = managed.target.path;
  auto base = os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::path_only, os::Follow::no);
  // A target that cannot be opened is refused by the steps that read it.
  if (!base) return {};
  std::size_t budget = kMostEntriesLookedAt;
  for (const std::string& path : paths) {
    // Looked at without following a link and never opened but as a folder;
    // a path it cannot look at is left to the steps that read it, in their
    // words.
    if (auto difference = in_the_way_at(base->get(), path, budget)) {
      return std::unexpected(entry_in_the_way(target, path, *difference));
    }
  }
  return {};
}

}  // namespace vss::wire::recovery_steps
