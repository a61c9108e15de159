#include "setup_core/text/quoted.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "setup_core/text/utf8.hpp"

namespace vss::text {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint, constant: binary search with no start-up cost.
constexpr CodePointRange escaped_ranges[] = {
#include "text/escaped_ranges.inc"
};

constexpr char hex_digits[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, char32_t cp) {
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += hex_digits[(cp >> shift) & 0xF];
  out += '}';
}

}  // namespace

bool is_escaped_code_point(char32_t cp) {
  const auto* end = std::end(escaped_ranges);
  // upper_bound finds the first range starting above cp, so the range before it is the only one
  // that can hold cp. This works only while the table stays sorted and disjoint.
  const auto* it = std::upper_bound(std::begin(escaped_ranges), end, cp,
                                    [](char32_t value, const CodePointRange& r) { return value < r.first; });
  if (it == std::begin(escaped_ranges)) return false;
  return cp <= std::prev(it)->last;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const Utf8Step step = decode_utf8_step(text);
    if (!step.valid) {
      const auto b = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += hex_digits[b >> 4];
      out += hex_digits[b & 0xF];
    } else {
      switch (step.code_point) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
          if (is_escaped_code_point(step.code_point)) {
            append_code_point_escape(out, step.code_point);
          } else {
            out.append(text.substr(0, step.length));
          }
      }
    }
    text.remove_prefix(step.length);
  }
  out += '"';
}

std::string quote_text(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes grow the string past this.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace vss::text
