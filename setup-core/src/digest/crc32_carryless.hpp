// The carry-less multiplication path of CRC-32, used for long inputs on
// processors that have it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vss::detail {

[[nodiscard]] bool crc32_carryless_available();

// Continues a CRC over p without the pre- and post-inversion (the caller
// inverts). REQUIRES: length >= 64 and a multiple of 16; the processor has
// pclmul and sse4.1.
[[nodiscard]] std::uint32_t crc32_carryless_fold(std::uint32_t crc, const unsigned char* p, std::size_t length);

}  // namespace vss::detail
