// The stretch of string content both editors copy without a second look.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vss::edit {

// Where the run of string content that starts at `from` ends: at the first
// quote, backslash or control character below 0x20 (and 0x7f when
// `stop_at_delete`), or at the end. Eight bytes are looked at together
// while none of them stops the run.
inline std::size_t plain_run_end(std::string_view text, std::size_t from, char quote, bool stop_at_delete) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // A high bit set for each zero byte, exact as to whether there is any.
  const auto any_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t quotes = ones * static_cast<unsigned char>(quote);
  const std::uint64_t backslashes = ones * static_cast<unsigned char>('\\');
  const std::uint64_t deletes = ones * 0x7fU;
  std::size_t at = from;
  while (text.size() - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    // Bytes below 0x20: subtracting 0x20 borrows into the high bit of
    // those (and only those, as to whether there is any) whose high bit was
    // clear.
    std::uint64_t stop = any_zero(word ^ quotes) | any_zero(word ^ backslashes) | ((word - ones * 0x20U) & ~word & highs);
    if (stop_at_delete) stop |= any_zero(word ^ deletes);
    if (stop != 0) break;
    at += 8;
  }
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == static_cast<unsigned char>(quote) || c == '\\' || c < 0x20 || (stop_at_delete && c == 0x7f)) break;
  }
  return at;
}

}  // namespace vss::edit
