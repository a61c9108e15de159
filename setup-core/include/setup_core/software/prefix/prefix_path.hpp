// The one spelling of a prefix that every software command works with, the
// comparison of a recorded path with a path beneath that prefix, and what
// stands at a prefix path that is no folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vss::software {

// The prefix as named once its existing part is resolved (every link
// followed, "." and ".." settled, repeated and final '/' dropped) and its
// missing tail appended. Each software command takes it once, at its entry,
// so that records, link texts and comparisons all see one path however the
// caller named the directory. A path that cannot be resolved is kept as
// given but for repeated and final '/' and "." components; the first step
// that opens it refuses it.
[[nodiscard]] std::string canonical_prefix_path(std::string_view given);

// Whether two absolute paths name the same place once both are resolved as
// above, so that a link text or a recorded path written through another
// spelling of the prefix still matches. A relative or unresolvable path
// matches nothing.
[[nodiscard]] bool same_resolved_path(std::string_view a, std::string_view b);

// What stands at a prefix path that is not a folder, for a refusal to name.
struct PrefixNotAFolder {
  enum class Kind : std::uint8_t {
    absent,       // nothing stands there; the folder above it is there
    broken_path,  // a file stands where a folder above it should be
    other_entry,  // an entry of another kind stands there
  };
  Kind kind = Kind::absent;
  // What is there, said of the path: "does not exist", "is a regular file,
  // not a folder", ...
  std::string said;
};

[[nodiscard]] std::optional<PrefixNotAFolder> find_prefix_not_a_folder(std::string_view prefix);

// Where the text of a link standing in <prefix>/bin leads, as a path: an
// absolute text as it is, a relative one joined to <prefix>/bin.
[[nodiscard]] std::string bin_link_path(std::string_view prefix_path, std::string_view target);

}  // namespace vss::software
