#include "setup_core/digest/crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace vss {

void Crc32::update(std::string_view bytes) {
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
