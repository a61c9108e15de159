/*
 * Finds the first entry where a recorded tree listing and a live one disagree, and phrases it for
 * a person. first_difference yields a PrefixDifference that holds the entry's path relative to the
 * tree, the way it differs and the entries on both sides. describe_difference renders that against
 * the tree's own path, and prefix_difference_error wraps the text in a recovery-required error.
 * move_aside_line builds a line for the entry's full path under a TreePlace.
 */
#include "setup_core/software/prefix/prefix_difference.hpp"

#include <string_view>
#include <unordered_map>

#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::software {
namespace {

// Called only for two entries at the same path that compare unequal. A change of kind outranks a
// change of payload, which outranks a change of mode, and whatever is left is reported as mode.
PrefixDifference::How how_it_differs(const TreeEntry& recorded, const TreeEntry& live) {
  if (recorded.kind != live.kind) return PrefixDifference::How::kind;
  if (recorded.payload != live.payload) return PrefixDifference::How::bytes;
  return PrefixDifference::How::mode;
}

// Four octal digits taken from bit 9 down to bit 0, so bits above 07777 are dropped: 0755 gives
// "0755" and 04755 gives "4755".
std::string octal_mode(std::uint32_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((mode >> shift) & 7));
  return text;
}

std::string kind_words(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory:
      return "a folder";
    case EntryKind::file:
      return "a file";
    case EntryKind::link:
      return "a link";
  }
  return "an entry";
}

}  // namespace

std::optional<PrefixDifference> first_difference(const std::vector<TreeEntry>& recorded,
                                                 const std::vector<TreeEntry>& live, Removed removed) {
  // Keys are views of the recorded entries' paths, so the recorded vector must outlive the map;
  // when two recorded entries share a path, the first one is kept.
  std::unordered_map<std::string_view, const TreeEntry*> by_path;
  by_path.reserve(recorded.size());
  for (const TreeEntry& entry : recorded) by_path.emplace(entry.path, &entry);
  std::unordered_map<std::string_view, bool> seen;
  // Live entries are checked in their own order, so an added or changed entry is always reported
  // before any removed one.
  for (const TreeEntry& entry : live) {
    auto found = by_path.find(entry.path);
    if (found == by_path.end()) return PrefixDifference{entry.path, PrefixDifference::How::added, {}, entry};
    if (*found->second != entry) {
      return PrefixDifference{entry.path, how_it_differs(*found->second, entry), *found->second, entry};
    }
    seen.emplace(entry.path, true);
  }
  if (removed == Removed::accepted) return std::nullopt;
  for (const TreeEntry& entry : recorded) {
    if (!seen.contains(entry.path)) return PrefixDifference{entry.path, PrefixDifference::How::removed, entry, {}};
  }
  return std::nullopt;
}

std::string describe_difference(const std::string& tree_path, const PrefixDifference& difference) {
  // An empty path is the tree itself: with tree_path "/opt/p/tool", the path "bin/a" reads as
  // "/opt/p/tool/bin/a".
  const std::string path = difference.path.empty() ? tree_path : tree_path + "/" + difference.path;
  switch (difference.how) {
    case PrefixDifference::How::added:
      return path + " was added (" + kind_words(difference.live.kind) + " the record does not hold)";
    case PrefixDifference::How::removed:
      return path + " was removed (" + kind_words(difference.recorded.kind) + " the record holds)";
    case PrefixDifference::How::bytes:
      return path + (difference.live.kind == EntryKind::link ? " leads elsewhere than recorded"
                                                             : " holds other bytes than recorded");
    case PrefixDifference::How::kind:
      return path + " is " + kind_words(difference.live.kind) + " where the record holds " +
             kind_words(difference.recorded.kind);
    case PrefixDifference::How::mode:
      return path + " has mode " + octal_mode(difference.live.mode) + " where the record holds " +
             octal_mode(difference.recorded.mode);
  }
  return path + " differs from the record";
}

std::string TreePlace::path() const { return prefix_path + "/" + name; }

Result<std::string> move_aside_line(const TreePlace& place, const PrefixDifference& difference) {
  return keep_aside_line(place.prefix_path, place.command, {place.path() + "/" + difference.path});
}

RuntimeError prefix_difference_error(const std::string& tree_path, const PrefixDifference& difference,
                                     const std::string& way_on) {
  std::string message = describe_difference(tree_path, difference);
  message += way_on.empty() ? std::string(kRecordNoLongerMatches) : ". " + way_on;
  return RuntimeError(RuntimeErrorKind::recovery_required, std::move(message));
}

}  // namespace vss::software
