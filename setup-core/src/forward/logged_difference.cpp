#include "setup_core/forward/logged_difference.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "forward/journal_failure.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/os/files.hpp"

namespace vss::forward {
namespace {

std::string entry_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_bytes(const Stamp& found, const Stamp& recorded) {
  return found.digest == recorded.digest && found.length == recorded.length;
}

PathDifference mode_difference(const std::string& path, std::uint32_t recorded, std::uint32_t found) {
  return PathDifference{.path = path, .change = PathChange::mode, .recorded_mode = recorded, .found_mode = found};
}

}  // namespace

Result<std::optional<PathDifference>> entry_standing_at(int base, const std::string& path) {
  if (!check_change_path(path)) return detail::check_failure("not a change path");
  auto duplicate = os::duplicate_fd(base, 3);
  if (!duplicate) return detail::io_failure(duplicate.error());
  os::UniqueFd directory = std::move(*duplicate);
  // Each directory on the way is looked at before it is opened, so that a
  // link or a file put in its place is named rather than merely not opened.
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    const std::string piece = path.substr(start, slash - start);
    auto found = os::stat_at(directory.get(), piece, os::Follow::no);
    if (!found) {
      if (found.error() == ENOENT) return std::nullopt;
      return detail::io_failure(found.error());
    }
    if (!S_ISDIR(found->st_mode)) {
      auto difference = entry_difference(path.substr(0, slash), found->st_mode);
      if (!difference) difference = PathDifference{.path = path.substr(0, slash), .change = PathChange::file};
      return difference;
    }
    auto next = os::open_directory(directory.get(), piece, os::DirectoryHandle::path_only, os::Follow::no);
    if (!next) return detail::io_failure(next.error());
    directory = std::move(*next);
    start = slash + 1;
  }
  auto found = os::stat_at(directory.get(), entry_name(path), os::Follow::no);
  if (!found) {
    if (found.error() == ENOENT) return std::nullopt;
    return detail::io_failure(found.error());
  }
  if (auto difference = entry_difference(path, found->st_mode)) return difference;
  if (found->st_nlink != 1) return PathDifference{.path = path, .change = PathChange::linked};
  if (found->st_size < 0 || static_cast<std::uint64_t>(found->st_size) > kMaxFileContentBytes) {
    return PathDifference{.path = path, .change = PathChange::too_large};
  }
  return std::nullopt;
}

std::optional<PathDifference> file_difference(const std::optional<Stamp>& found, const ForwardChange& change,
                                              bool after_passes) {
  if (same_file_state(found, change.before.file)) return std::nullopt;
  if (after_passes && matches_after_state(found, change.after)) return std::nullopt;
  if (!found) {
    if (!change.before.file) return std::nullopt;
    return PathDifference{.path = change.path, .change = PathChange::deleted};
  }
  if (change.before.file && same_bytes(*found, *change.before.file)) {
    return mode_difference(change.path, change.before.file->mode, found->mode);
  }
  if (after_passes && change.after && found->length == change.after->bytes.size() &&
      matches_after_state(Stamp{.identity = {}, .digest = found->digest, .length = found->length,
                                .mode = change.after->mode},
                          change.after)) {
    return mode_difference(change.path, change.after->mode, found->mode);
  }
  const bool added = !change.before.file && !after_passes;
  return PathDifference{.path = change.path, .change = added ? PathChange::added : PathChange::bytes};
}

}  // namespace vss::forward
