/*
 * Validates names and relative paths for software prefixes, refusing separators, colons,
 * backslashes, control characters and dot components.
 */
#include "setup_core/software/store/prefix_names.hpp"

#include <cstddef>

#include "setup_core/text/utf8.hpp"

namespace vss::software {

bool is_single_component_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  if (text.find_first_of("/:\\") != std::string_view::npos || text::holds_control_character(text)) return false;
  const char last = text.back();
  // Names ending in '.' or ' ' are refused, so "app." and "app " fail while "a b" passes.
  return last != '.' && last != ' ';
}

bool is_plain_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  if (text.find_first_of(":\\") != std::string_view::npos || text::holds_control_character(text)) return false;
  bool first = true;
  std::size_t start = 0;
  // Empty components from doubled or trailing slashes are skipped: "a//b/" and "a/./b" pass, while
  // "./a", "." and "a/../b" fail.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (component == "..") return false;
    if (component == ".") {
      // Only a leading "." survives path splitting; later ones are dropped.
      if (first) return false;
      continue;
    }
    first = false;
  }
  return true;
}

}  // namespace vss::software
