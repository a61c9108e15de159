// The quoted form of a text inside a message: between double quotes, with
// '"' and '\' escaped by a backslash, tab, carriage return, line feed and NUL
// as \t \r \n \0, and every other control character, non-printable character
// (format, private-use, unassigned, surrogate, separators but the blank) or
// combining mark as \u{...} in lowercase hexadecimal without leading zeros.
// Every other character stands unchanged. A byte that is not part of a
// well-formed UTF-8 sequence is written \x followed by two lowercase digits.
#pragma once

#include <string>
#include <string_view>

namespace vss::text {

[[nodiscard]] std::string quote_text(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// Whether the quoted form writes this code point as \u{...}.
[[nodiscard]] bool is_escaped_code_point(char32_t cp);

}  // namespace vss::text
