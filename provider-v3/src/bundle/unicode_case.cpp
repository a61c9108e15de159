/*
 * Lower-cases UTF-8 text in two passes: the input is first decoded into a vector of code points,
 * then each code point is written back lower-cased. Single-code-point mappings come from a sorted
 * table searched by binary search, and multi-code-point ones from a short table scanned in order.
 * Capital sigma alone is decided by its neighbours, using two range tables.
 */
#include "bundle/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "setup_core/text/utf8.hpp"

namespace vss::bundle {
namespace {

struct LowerPair {
  char32_t from;
  char32_t to;
};
struct LowerSpecial {
  char32_t from;
  std::uint8_t count;
  char32_t to[3];
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "bundle/unicode_case_table.inc"

constexpr char32_t capital_sigma = 0x03A3;
constexpr char32_t small_sigma = 0x03C3;
constexpr char32_t final_sigma = 0x03C2;

// The table must be sorted by first and free of overlaps. upper_bound finds the first range
// starting above cp, and cp is inside only if it falls within the range just before it. With
// ranges {0x41,0x5A} and {0x61,0x7A}, 0x62 lands past the second range, and 0x62 <= 0x7A holds.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorable, cp); }
bool is_cased(char32_t cp) { return in_ranges(kCasedNotIgnorable, cp); }

void append_lower(char32_t cp, std::string& out) {
  const auto* simple = std::lower_bound(std::begin(kLowerSimple), std::end(kLowerSimple), cp,
                                        [](const LowerPair& p, char32_t value) { return p.from < value; });
  if (simple != std::end(kLowerSimple) && simple->from == cp) {
    text::append_utf8(out, simple->to);
    return;
  }
  // This scan is reached only when the simple table has no entry, so a code point listed in both
  // tables takes the simple mapping.
  for (const LowerSpecial& special : kLowerSpecial) {
    if (special.from == cp) {
      for (std::uint8_t i = 0; i < special.count; ++i) text::append_utf8(out, special.to[i]);
      return;
    }
  }
  text::append_utf8(out, cp);
}

// A capital sigma is final when a cased letter precedes it and none follows
// it, case-ignorable characters being skipped on both sides.
bool sigma_is_final(const std::vector<char32_t>& cps, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
  return k == cps.size() || !is_cased(cps[k]);
}

}  // namespace

std::string lowercase_full(std::string_view input) {
  // Decode once; an undecodable byte is kept as a marker beyond the Unicode
  // range so that it is copied through unchanged.
  constexpr char32_t raw_byte = 0x110000;
  std::vector<char32_t> cps;
  cps.reserve(input.size());
  for (std::size_t pos = 0; pos < input.size();) {
    const text::Utf8Step step = text::decode_utf8_step(input.substr(pos));
    // Markers run from 0x110000 to 0x1100FF, above every decoded code point, so the test cp >=
    // raw_byte below separates them exactly.
    cps.push_back(step.valid ? step.code_point : raw_byte + static_cast<std::uint8_t>(input[pos]));
    pos += step.length;
  }
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp >= raw_byte) {
      out.push_back(static_cast<char>(cp - raw_byte));
    } else if (cp == capital_sigma) {
      // In "ΟΔΟΣ" the last letter has a cased letter before it and nothing after it, so it becomes
      // ς. A lone "Σ" has nothing cased before it and becomes σ.
      text::append_utf8(out, sigma_is_final(cps, i) ? final_sigma : small_sigma);
    } else {
      append_lower(cp, out);
    }
  }
  return out;
}

std::string_view unicode_case_version() { return kUnicodeCaseVersion; }

}  // namespace vss::bundle
