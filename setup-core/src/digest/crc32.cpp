#include "setup_core/digest/crc32.hpp"

#include <zlib.h>

#include "digest/crc32_carryless.hpp"

#include <algorithm>
#include <climits>

namespace vss {

void Crc32::update(std::string_view bytes) {
  // Long runs go through the carry-less path where the processor has it;
  // the tail of fewer than 16 bytes, and everything elsewhere, through zlib.
  if (bytes.size() >= 64 && detail::crc32_carryless_available()) {
    const std::size_t bulk = bytes.size() & ~std::size_t{15};
    value_ = ~detail::crc32_carryless_fold(~value_, reinterpret_cast<const unsigned char*>(bytes.data()), bulk);
    bytes.remove_prefix(bulk);
  }
  // zlib takes an unsigned int length, so longer input goes in slices.
  constexpr std::size_t kSlice = UINT_MAX;
  uLong crc = value_;
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kSlice);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(take));
    bytes.remove_prefix(take);
  }
  value_ = static_cast<std::uint32_t>(crc);
}

std::uint32_t compute_crc32(std::string_view bytes) {
  Crc32 crc;
  crc.update(bytes);
  return crc.value();
}

}  // namespace vss
