// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vss::text {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// One decoded step: the code point and how many bytes it took. A byte that
// does not start a well-formed sequence decodes as `valid` false, length 1.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// REQUIRES: !bytes.empty().
[[nodiscard]] Utf8Step decode_utf8_step(std::string_view bytes);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Counts characters (code points); an invalid byte counts as one.
[[nodiscard]] std::size_t count_characters(std::string_view bytes);

// Whether the text holds an ASCII control character (U+0000 to U+001F, or
// U+007F): none belongs in a path, a name, a link text or a version that a
// record gives, and a zero byte would end the path at the system call.
[[nodiscard]] bool holds_control_character(std::string_view bytes);

// Unicode White_Space: what a trim of a text takes off its ends.
[[nodiscard]] bool is_unicode_space(char32_t code_point);

// The text without Unicode white space at either end.
// REQUIRES: text is valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace vss::text
