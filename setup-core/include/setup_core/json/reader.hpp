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
// line and column where reading stopped.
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
  std::size_t depth_limit = 128;
};

// Reads exactly one JSON value; only white space (space, tab, line feed,
// carriage return) may follow it. Within an object a member name given twice
// keeps the later value at the first position. Integers beyond the 64-bit
// ranges become floating-point values.
[[nodiscard]] std::expected<Value, ParseError> parse_json(std::string_view text, ParseOptions options = {});

}  // namespace vss::json
