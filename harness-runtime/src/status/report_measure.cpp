#include "harness_runtime/status/report_measure.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "setup_core/fs/entry_in_the_way.hpp"
#include "setup_core/fs/link_scan.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"

namespace vss {
namespace {

// Whether the manifest walk cannot read past the difference found for root:
// it records a folder, a link or a file at the root itself, and meets
// nothing but folders on its way.
bool blocks_the_walk(const PathDifference& difference, const std::string& root) {
  return difference.path != root || difference.change == PathChange::special;
}

// The FIFOs, sockets and devices below root when it is a folder, each
// looked at without following a link and never opened: none when root is
// no folder or cannot be walked (the manifest walk then words the failure).
std::vector<PathDifference> specials_below(const std::string& target, int target_fd, const std::string& root) {
  std::vector<PathDifference> found;
  auto st = os::stat_at(target_fd, root, os::Follow::no);
  if (!st || !S_ISDIR(st->st_mode)) return found;
  std::vector<std::string> links;
  std::vector<std::string> specials;
  if (!scan_tree_entries(join_path(target, root), root, links, &specials)) return found;
  for (const std::string& special : specials) {
    auto entry = os::stat_at(target_fd, special, os::Follow::no);
    if (!entry) continue;
    if (auto difference = entry_difference(special, entry->st_mode)) found.push_back(std::move(*difference));
  }
  return found;
}

}  // namespace

ProviderResult<ReportMeasure> measure_for_report(const ManagedTarget& managed, const std::vector<std::string>& roots,
                                                 const std::vector<std::string>& excluded) {
  ReportMeasure measure;
  std::vector<std::string> readable;
  auto opened = os::open_directory(os::kWorkingDirectory, managed.target.path, os::DirectoryHandle::path_only,
                                   os::Follow::no);
  if (!opened) {
    return std::unexpected(to_provider_error(
        os::fail_with_os_error(RuntimeErrorKind::state_unavailable,
                               "cannot open " + lossy_utf8(managed.target.path), opened.error())
            .error()));
  }
  for (const std::string& root : roots) {
    auto found = entry_in_the_way(opened->get(), root);
    // A root the walk cannot look at is left to the walk, which words it.
    if (!found || !*found || !blocks_the_walk(**found, root)) {
      if (auto inside = specials_below(managed.target.path, opened->get(), root); !inside.empty()) {
        for (PathDifference& special : inside) measure.inside_owned.push_back(std::move(special));
        continue;
      }
      readable.push_back(root);
      continue;
    }
    const bool named = std::ranges::any_of(
        measure.in_the_way, [&](const PathDifference& known) { return known.path == (*found)->path; });
    if (!named) measure.in_the_way.push_back(std::move(**found));
  }
  auto digest = build_target_manifest(managed.target, readable, excluded);
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  measure.digest = std::move(*digest);
  return measure;
}

}  // namespace vss
