/*
 * Compares the file found at a change path with the before and after states a ForwardChange
 * recorded. It answers no difference, or classifies the path as deleted, added, changed in bytes,
 * or changed only in mode.
 */
#include "setup_core/forward/logged_difference.hpp"

#include "forward/journal_failure.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/fs/entry_in_the_way.hpp"

namespace vss::forward {
namespace {

bool same_bytes(const Stamp& found, const Stamp& recorded) {
  return found.digest == recorded.digest && found.length == recorded.length;
}

PathDifference mode_difference(const std::string& path, std::uint32_t recorded, std::uint32_t found) {
  return PathDifference{.path = path, .change = PathChange::mode, .recorded_mode = recorded, .found_mode = found};
}

}  // namespace

Result<std::optional<PathDifference>> entry_standing_at(int base, const std::string& path) {
  // The path is checked before entry_in_the_way uses it.
  if (!check_change_path(path)) return detail::check_failure("not a change path");
  auto entry = entry_in_the_way(base, path);
  if (!entry) return detail::io_failure(entry.error());
  return *entry;
}

// The cases are tried in order: a match with the before state, then a match with the after state
// (only when after_passes), then a missing file, then before bytes with a new mode. For example, a
// recorded 0644 file found with the same digest and length but mode 0600 gives a mode difference
// of 0644 to 0600.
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
  // The length is checked first; the stamp then carries the after state's mode, so that only the
  // content is matched and a mismatch is reported as a mode change.
  if (after_passes && change.after && found->length == change.after->bytes.size() &&
      matches_after_state(Stamp{.identity = {}, .digest = found->digest, .length = found->length,
                                .mode = change.after->mode},
                          change.after)) {
    return mode_difference(change.path, change.after->mode, found->mode);
  }
  // The difference counts as added only when no file was recorded before and the after state was
  // not allowed to pass.
  const bool added = !change.before.file && !after_passes;
  return PathDifference{.path = change.path, .change = added ? PathChange::added : PathChange::bytes};
}

}  // namespace vss::forward
