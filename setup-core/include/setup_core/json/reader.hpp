// The strict JSON reader. Its messages are the system's own texts and reach
// replies inside other messages, so they are fixed here.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "setup_core/json/value.hpp"

namespace vss::json {

// A reader failure: the fault's text ("EOF while parsing a value",
// "trailing characters", "recursion limit exceeded", ...) and the 1-based
// line and column where reading stopped. Lines are counted by line feeds;
// the column counts the bytes of its line up to and including the byte at
// fault (for a fault found at the end of the text, all bytes of the last
// line; for a fault that a record parser finds in a complete value, the
// bytes up to the end of that value).
struct ParseError {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;
  // "{} at line {} column {}"
  [[nodiscard]] std::string display() const;
};

struct ParseOptions {
  // Arrays and objects may nest this many levels minus one: with 128, 127
  // levels are read and the 128th is refused as "recursion limit exceeded".
  // Reading itself never recurses, but copying, comparing, writing and
  // destroying a Value do, so the bound also keeps those off deep stacks.
  std::size_t depth_limit = 128;
};

// Reads exactly one JSON value; only white space (space, tab, line feed,
// carriage return) may follow it. Within an object a member name given twice
// keeps the later value at the first position. Integers beyond the 64-bit
// ranges become floating-point values, and so does "-0" (negative zero has
// no integer form, and reading it as 0 would lose its sign on the way back).
// Strings must be well-formed UTF-8; escaped surrogates must pair.
[[nodiscard]] std::expected<Value, ParseError> parse_json(std::string_view text, ParseOptions options = {});

}  // namespace vss::json
