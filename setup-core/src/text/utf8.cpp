/*
 * Decodes, checks, encodes and measures UTF-8, and trims and tests text by Unicode rules.
 * decode_utf8_step reads one character and underlies count_characters, trim_unicode_space and
 * quoting elsewhere. is_valid_utf8 applies the same acceptance rules to a whole buffer without
 * building code points, and append_utf8 encodes in the other direction.
 */
#include "setup_core/text/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vss::text {

// Returns the code point, its length and true, or a default step in these cases: the lead byte is
// not allowed, the text ends early, a continuation byte is wrong, or the value is overlong, a
// surrogate or above 0x10FFFF. bytes must not be empty, since byte(0) is read unchecked. Example:
// E2 82 AC gives 2, then (2<<6)|2 = 0x82, then (0x82<<6)|0x2C = 0x20AC, with length 3.
Utf8Step decode_utf8_step(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong pairs, and leads above F4 only values past 0x10FFFF, so
  // all are refused at once. E0, F0 and F4 are narrowed by the minimum and maximum checks after
  // decoding.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (bytes.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length, true};
}

// The same rules as decode_utf8_step, read from the lead byte's range so
// that the whole text is checked in one pass without decoding.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (p < end) {
    // Runs of ASCII, eight bytes at a time, are the common case.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // Each byte's top bit is kept, so any set bit marks a non-ASCII byte in this word.
      if (const std::uint64_t high = word & 0x8080808080808080ULL; high != 0) {
        // Straight to the first byte that is not ASCII (the first in
        // memory is the lowest on a little-endian machine).
        if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(high) / 8;
        // On other byte orders p stays at the word's start, and the byte-by-byte step below
        // advances from there.
        break;
      }
      p += 8;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    const std::ptrdiff_t left = end - p;
    if (lead < 0x80) {
      p += 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (left < 2 || !continuation(p[1])) return false;
      p += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
      if (lead == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (lead == 0xED && p[1] > 0x9F) return false;  // a surrogate
      p += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return false;
      if (lead == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (lead == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Picks 1 to 4 bytes by the value's size. The lead carries the top bits and each following byte
// carries six bits under 0x80; for example, 0xE9 is below 0x800 and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Counts one per decode step, so a character counts once however many bytes it takes.
std::size_t count_characters(std::string_view bytes) {
  std::size_t count = 0;
  while (!bytes.empty()) {
    bytes.remove_prefix(decode_utf8_step(bytes).length);
    ++count;
  }
  return count;
}

// The Unicode White_Space set: tab through carriage return, space, next line, no-break space and
// the listed separators.
bool is_unicode_space(char32_t code_point) {
  const char32_t c = code_point;
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// begin keeps the first non-space offset and end the byte after the last. Empty or all-space text
// leaves begin at size and end at 0, which yields an empty view. Example: "  ab " gives begin 2
// and end 4, so "ab".
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_step(text.substr(at));
    if (!is_unicode_space(step.code_point)) {
      begin = begin < at ? begin : at;
      end = at + step.length;
    }
    at += step.length;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

// Tests raw bytes for C0 controls and DEL. Bytes of multi-byte characters are 0x80 or above and
// never match.
bool holds_control_character(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace vss::text
