/*
 * Builds the tree an extraction should have left in a stage from the extractor's entry list, and
 * checks a walked stage against it. Each entry is added to a path-keyed map together with every
 * directory above it, so the result comes out in path order with the root entry (empty path)
 * first. A walked list is sorted by the same string order, then compared with the built list as a
 * whole.
 */
#include "setup_core/software/store/extracted_tree.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "setup_core/fs/path_text.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

constexpr std::uint32_t kDirectoryMode = 0755;
constexpr std::uint32_t kExtractedProgramMode = 0755;

// Adds the directory and every directory above it; a file in the way is an
// entry list no extraction could have produced.
Status add_directories(std::map<std::string, TreeEntry>& tree, const std::string& path) {
  // The search for a slash starts at index 1, so for "a/b/c" the prefixes added are "a", then
  // "a/b", then the whole path once find returns npos and the loop ends.
  std::size_t end = 0;
  for (;;) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    auto [at, inserted] = tree.try_emplace(prefix, TreeEntry{prefix, EntryKind::directory, kDirectoryMode, {}});
    if (!inserted && at->second.kind != EntryKind::directory) return store_error();
    if (end == std::string::npos) return {};
  }
}

}  // namespace

Result<std::vector<TreeEntry>> extracted_stage_tree(const std::vector<ExtractedEntry>& entries,
                                                    std::string_view member) {
  std::map<std::string, TreeEntry> tree;
  // The stage root is listed as a directory even when no entry names it.
  tree.emplace("", TreeEntry{"", EntryKind::directory, kDirectoryMode, {}});
  const std::string program = joined_components(member);
  for (const ExtractedEntry& entry : entries) {
    const std::string path = joined_components(entry.entry_path);
    if (entry.is_directory) {
      if (!path.empty()) {
        if (auto added = add_directories(tree, path); !added) return std::unexpected(std::move(added.error()));
      }
      continue;
    }
    if (path.empty() || entry.content_sha256.size() != 64) return store_error();
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      if (auto added = add_directories(tree, path.substr(0, slash)); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    // The program member is listed as 0755 whatever mode the archive recorded, the same mode
    // make_member_executable gives it.
    const std::uint32_t mode = path == program ? kExtractedProgramMode : extracted_file_mode(entry.recorded_mode);
    // A file at a path already listed, as a file or as a directory, is refused; a directory entry
    // under an existing file path is refused by add_directories.
    if (!tree.try_emplace(path, TreeEntry{path, EntryKind::file, mode, entry.content_sha256}).second) {
      return store_error();
    }
  }
  std::vector<TreeEntry> sorted;
  sorted.reserve(tree.size());
  for (auto& [path, entry] : tree) sorted.push_back(std::move(entry));
  return sorted;
}

Status check_stage_as_extracted(std::vector<TreeEntry> observed, const std::vector<TreeEntry>& expected) {
  std::sort(observed.begin(), observed.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  if (observed != expected) return store_error();
  return {};
}

}  // namespace vss::software
