// Little-endian integer fields of the archive formats.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace vss::archive
