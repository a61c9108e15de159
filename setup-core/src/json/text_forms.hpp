// Byte-level helpers shared by the JSON reader, writers and messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vss::json::detail {

// Length of the well-formed UTF-8 sequence starting at text[at] (1 to 4), or
// 0 when the bytes there are not one: overlong forms, surrogates, code points
// above U+10FFFF and sequences cut short are all refused.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(char32_t code_point, std::string& out);

// Appends the shortest decimal text that reads back to the same double, in
// the writer's form: always recognisable as floating point ("1.0", "1e+30"),
// and "null" for a value that JSON cannot spell (infinities, NaN).
void append_floating(double value, std::string& out);

// Appends a double as a message shows it: plain decimal without exponent,
// shortest digits, with ".0" when it would otherwise read as an integer.
void append_floating_plain(double value, std::string& out);

// Appends text between double quotes with quotes, backslashes and control
// characters escaped, for showing a found string inside a message.
void append_quoted(std::string_view text, std::string& out);

}  // namespace vss::json::detail
