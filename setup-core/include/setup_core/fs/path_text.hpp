// Path texts: splitting, joining, and showing them in messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vss {

// The bytes as text, each sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The directory part of path: text before the last component, trailing
// separators ignored ("/a/b/" -> "/a", "/a" -> "/", "a" -> "."). None for "/"
// and the empty path.
[[nodiscard]] std::optional<std::string> parent_path(std::string_view path);
// The last component when it is an ordinary name (not empty, ".", ".."),
// trailing separators ignored.
[[nodiscard]] std::optional<std::string> file_name(std::string_view path);
// The components of path in order, leaving out the empty ones (repeated,
// leading and trailing separators) and "."; ".." is kept.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);
// path_components joined by single separators: "./a//b/" is "a/b".
[[nodiscard]] std::string joined_components(std::string_view path);
// The same path compared component by component: both absolute or both
// relative, with repeated and final separators and "." making no difference
// (".." is a component like any other).
[[nodiscard]] bool same_path_components(std::string_view a, std::string_view b);
// Whether path is name itself or lies beneath it, by text alone: name
// followed by "/" ("skills/a" is beneath "skills", "skillsx" is not).
[[nodiscard]] bool is_at_or_below(std::string_view path, std::string_view name);
// base and name joined by one "/" (name taken as relative).
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name);

}  // namespace vss
