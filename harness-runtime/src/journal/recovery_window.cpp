/*
 * Finds the paths in a target whose current content matches none of the content kept in the given
 * backup slots, that is, content written since those slots were taken. When the first slot carries
 * a native snapshot, digests are compared against the target's measured native state. Otherwise
 * each slot payload's tree manifest is compared against the target's manifest within reach.
 * Directories are never reported.
 */
#include "harness_runtime/journal/recovery_window.hpp"

#include <map>
#include <set>

#include "harness_runtime/config/capture.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/tree_manifest.hpp"

namespace vss {
namespace {

// Content digests known for each path.
using KnownContent = std::map<std::string, std::set<std::string>>;

// Manifest kinds for files carry the "file:" prefix, and for them the entry's detail serves as the
// content key.
bool is_file_kind(const std::string& kind) { return kind.starts_with("file:"); }

bool known_at(const KnownContent& known, const std::string& path, const std::string& digest) {
  const auto found = known.find(path);
  return found != known.end() && found->second.contains(digest);
}

// A native surface measured again against the snapshots of the slots.
Result<std::vector<std::string>> native_written_since(const std::string& target, TargetScope scope,
                                                      const std::vector<LoadedSlot>& known) {
  KnownContent content;
  for (const LoadedSlot& slot : known) {
    // Slots without a native snapshot add no digests, and snapshot members without a digest are
    // skipped as well.
    if (!slot.record.native_snapshot) continue;
    for (const auto& [path, member] : slot.record.native_snapshot->entries) {
      if (member.digest) content[path].insert(*member.digest);
    }
  }
  auto state = measure_native_state(target, scope);
  if (!state) return std::unexpected(std::move(state.error()));
  std::vector<std::string> found;
  for (const auto& [path, member] : state->snapshot.entries) {
    // Current members without a digest are never reported, and neither is a path whose digest any
    // slot holds for that same path.
    if (!member.digest || known_at(content, path, *member.digest)) continue;
    // A write of the restore's own that a stop cut short.
    if (is_staging_file_name(file_name(path).value_or(""))) continue;
    found.push_back(path);
  }
  return found;
}

}  // namespace

// The mode is decided by the first slot alone: if it has a native snapshot, the native comparison
// runs even when later slots lack one.
Result<std::vector<std::string>> find_content_written_since(const std::string& target, TargetScope scope,
                                                            const std::vector<std::string>& reach,
                                                            const std::vector<LoadedSlot>& known) {
  if (!known.empty() && known.front().record.native_snapshot) return native_written_since(target, scope, known);
  KnownContent content;
  for (const LoadedSlot& slot : known) {
    auto entries = list_directory_tree(slot.payload);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const ManifestEntry& entry : *entries) {
      // Only file entries are recorded as known. A target entry that is neither a directory nor a
      // file, such as a link, is therefore always reported.
      if (is_file_kind(entry.kind)) content[entry.path].insert(entry.detail);
    }
  }
  // Staging files are passed over by the walk: they are the program's own.
  auto entries = list_tree_manifest(target, reach, {});
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> found;
  for (const ManifestEntry& entry : *entries) {
    // Directories are skipped. Their presence alone says nothing about what was written into them.
    if (entry.kind == "dir") continue;
    if (is_file_kind(entry.kind) && known_at(content, entry.path, entry.detail)) continue;
    found.push_back(entry.path);
  }
  return found;
}

}  // namespace vss
