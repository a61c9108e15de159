/*
 * parse_json reads one complete value, rejects anything but whitespace after it, and
 * ParseError::display renders errors as "text at line L column C".
 */
#include "setup_core/json/reader.hpp"

#include "setup_core/json/cursor.hpp"

namespace vss::json {

std::string ParseError::display() const {
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, ParseError> parse_json(std::string_view text, ParseOptions options) {
  Cursor cursor(text, options);
  auto value = cursor.read_value();
  if (!value) return value;
  if (auto rest = cursor.finish(); !rest) return std::unexpected(rest.error());
  return value;
}

}  // namespace vss::json
