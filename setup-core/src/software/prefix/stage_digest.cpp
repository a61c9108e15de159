/*
 * Computes a stage digest of a tree, either from a listing of entries or by walking an open
 * directory. Both routes use the walk's own hashing after the stage tag. observe_stage_digest
 * walks once with entries kept, then rebuilds the digest from that listing and refuses if the two
 * differ, so a returned listing always hashes to the returned digest.
 */
#include "setup_core/software/prefix/stage_digest.hpp"

#include <string_view>
#include <unordered_set>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/software/prefix/observation_error.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"

namespace vss::software {
namespace {

std::unexpected<RuntimeError> refuse_listing() { return std::unexpected(prefix_observation_error()); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only for characters that is_lower_hex accepts: 'a' gives 10 and '9' gives 9.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// A later entry's path: normal components joined by single slashes, no '\'
// (nor NUL, which no name can hold), at most 65 components.
bool is_entry_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t components = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A doubled or trailing slash makes an empty component, so "a//b" and "a/" are refused, while
    // "a/b" counts as two components.
    if (component.empty() || component == "." || component == "..") return false;
    if (component.find('\\') != std::string_view::npos || component.find('\0') != std::string_view::npos) {
      return false;
    }
    if (++components > kStageMaxComponents) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // A top-level path such as "a" has the empty path, the root, as its parent, and "a/b/c" has
  // "a/b".
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

Result<std::string> stage_digest_of_entries(const std::vector<TreeEntry>& entries) {
  if (entries.empty() || entries.size() > kStageMaxEntries) return refuse_listing();
  // The digest uses the walk's own encoding, so a list and the walk of the
  // same tree cannot drift apart.
  WalkContext context(false);
  hash_length_prefixed(context.hasher, kStageDigestTag);
  // Both sets hold views into the entries' paths, so the entries must stay unchanged while the
  // loop runs.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> directories;
  seen.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& entry = entries[i];
    if (entry.path.size() > kWalkMaxPathBytes || entry.mode > 07777) return refuse_listing();
    if (!seen.insert(entry.path).second) return refuse_listing();
    // The first entry must be the root: an empty path, a folder, and no payload. Each later entry
    // needs its parent listed earlier as a folder, so parents come before children.
    if (i == 0) {
      if (!entry.path.empty() || entry.kind != EntryKind::directory || !entry.payload.empty()) return refuse_listing();
    } else if (!is_entry_path(entry.path) || !directories.contains(parent_of(entry.path))) {
      return refuse_listing();
    }
    std::string raw;
    switch (entry.kind) {
      case EntryKind::directory:
        if (!entry.payload.empty()) return refuse_listing();
        directories.insert(entry.path);
        break;
      case EntryKind::file:
        // A file payload is 64 lowercase hex digits, hashed as the 32 bytes they spell; for
        // example, "0a" becomes byte 10.
        if (entry.payload.size() != 64) return refuse_listing();
        for (std::size_t k = 0; k < 64; k += 2) {
          if (!is_lower_hex(entry.payload[k]) || !is_lower_hex(entry.payload[k + 1])) return refuse_listing();
          raw += static_cast<char>(hex_value(entry.payload[k]) * 16 + hex_value(entry.payload[k + 1]));
        }
        break;
      case EntryKind::link:
        // A link's target is hashed as given, within the same length cap as a path.
        if (entry.payload.size() > kWalkMaxPathBytes) return refuse_listing();
        raw = entry.payload;
        break;
    }
    if (auto added = add_walk_entry(context, entry.path, entry.kind, entry.mode, raw); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return format_content_digest(context.hasher.finish());
}

Result<std::string> stage_digest_of_tree(int directory, FileStampMemo* files) {
  WalkContext context(false);
  context.walk_with(files);
  hash_length_prefixed(context.hasher, kStageDigestTag);
  if (auto walked = walk_prefix_tree(context, directory, "", 0, ""); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return format_content_digest(context.hasher.finish());
}

Result<StageObservation> observe_stage_digest(int directory, FileStampMemo* files) {
  // Unlike the other two functions, this one builds its context with true and reads the context's
  // entries after the walk.
  WalkContext context(true);
  context.walk_with(files);
  hash_length_prefixed(context.hasher, kStageDigestTag);
  if (auto walked = walk_prefix_tree(context, directory, "", 0, ""); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  StageObservation observation{format_content_digest(context.hasher.finish()), std::move(*context.entries)};
  auto listed = stage_digest_of_entries(observation.entries);
  // A walk result is refused whole if the listing check refuses it or if its rebuilt digest
  // differs.
  if (!listed || *listed != observation.digest) return refuse_listing();
  return observation;
}

}  // namespace vss::software
