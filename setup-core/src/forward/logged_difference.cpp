#include "setup_core/forward/logged_difference.hpp"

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
  auto chain = open_parent_chain(base, path, false);
  if (!chain) return std::unexpected(std::move(chain.error()));
  if (!chain->parent) return std::nullopt;
  auto found = os::stat_at(chain->parent.get(), entry_name(path), os::Follow::no);
  if (!found) {
    if (found.error() == ENOENT) return std::nullopt;
    return detail::io_failure(found.error());
  }
  return entry_difference(path, found->st_mode);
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
