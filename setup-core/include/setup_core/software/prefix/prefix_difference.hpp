// How a tree in the prefix differs from what a record says it holds, as a
// value: the checks that compare answer it, and one place turns it into the
// refusal's words, so a person's change is named where it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/prefix/tree_entry.hpp"

namespace vss::software {

struct PrefixDifference {
  enum class How : std::uint8_t { added, removed, bytes, kind, mode };
  std::string path;  // beneath the tree compared; "" is its root
  How how = How::added;
  TreeEntry recorded;  // as recorded (unset when added)
  TreeEntry live;      // as it stands (unset when removed)
  friend bool operator==(const PrefixDifference&, const PrefixDifference&) = default;
};

// Whether a recorded entry that is gone counts as a difference.
enum class Removed : std::uint8_t { differs, accepted };

// The first live entry, in walk order, that is not recorded alike; then,
// when removals count, the first recorded entry that is gone. Paths must be
// unique in each list.
[[nodiscard]] std::optional<PrefixDifference> first_difference(const std::vector<TreeEntry>& recorded,
                                                                const std::vector<TreeEntry>& live, Removed removed);

// "<tree>/<path> holds other bytes than recorded", and its kin.
[[nodiscard]] std::string describe_difference(const std::string& tree_path, const PrefixDifference& difference);

// A tree of the prefix: the prefix, the command whose tree it is, and its
// name beneath the prefix.
struct TreePlace {
  std::string prefix_path;
  std::string command;
  std::string name;
  [[nodiscard]] std::string path() const;
};

// The line that moves the differing entry (not the tree's root) into a new
// kept-aside folder of the prefix: "mkdir -p … && mv … …/".
[[nodiscard]] Result<std::string> move_aside_line(const TreePlace& place, const PrefixDifference& difference);

// What a refusal without a way on says after the difference it names.
inline constexpr std::string_view kRecordNoLongerMatches = ", and the software record no longer matches it";

// The refusal of a tree that differs from its record: the difference named,
// then `way_on` when there is one ("" leaves the refusal to its caller's
// words of what goes on).
[[nodiscard]] RuntimeError prefix_difference_error(const std::string& tree_path, const PrefixDifference& difference,
                                                   const std::string& way_on);

}  // namespace vss::software
