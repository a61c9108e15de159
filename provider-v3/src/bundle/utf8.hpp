// UTF-8 decoding for the bundle reader: member names and declared paths are
// checked and lower-cased code point by code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vss::bundle {

struct DecodedCodePoint {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes taken from the input
};

// Decodes the code point at text[pos]. Empty when the bytes there are not a
// well-formed UTF-8 sequence (overlong forms, surrogates and values above
// U+10FFFF included). REQUIRES: pos < text.size().
[[nodiscard]] std::optional<DecodedCodePoint> decode_utf8_at(std::string_view text, std::size_t pos);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

void append_utf8(char32_t code_point, std::string& out);

}  // namespace vss::bundle
