/*
 * Turns text into one POSIX shell word: kept as is when every character is in a fixed safe set,
 * otherwise wrapped in single quotes.
 */
#include "setup_core/text/shell_word.hpp"

#include <algorithm>

namespace vss::text {

std::string shell_word(std::string_view text) {
  constexpr std::string_view kLiteral = "/._-+=:,@%";
  // Empty text is never literal, so it becomes '' and still counts as one argument.
  const bool literal = !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kLiteral.find(c) != std::string_view::npos;
  });
  if (literal) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote cannot appear inside single quotes, so it closes, adds an escaped quote and
      // reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace vss::text
