// Numbers of the archive formats: little-endian fields, sizes summed without
// wrapping, and checksums as messages show them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vss::archive {

// REQUIRES: offset + 2 <= data.size().
[[nodiscard]] inline std::uint16_t le16(std::string_view data, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[offset]) |
                                    (static_cast<unsigned char>(data[offset + 1]) << 8));
}

// REQUIRES: offset + 4 <= data.size().
[[nodiscard]] inline std::uint32_t le32(std::string_view data, std::size_t offset) {
  return static_cast<std::uint32_t>(le16(data, offset)) | (static_cast<std::uint32_t>(le16(data, offset + 2)) << 16);
}

// a + b, or the largest value where the sum would wrap: a stated size can
// never make a total look small.
[[nodiscard]] inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// "0x" and exactly 8 lowercase hexadecimal digits.
[[nodiscard]] inline std::string crc32_text(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

}  // namespace vss::archive
