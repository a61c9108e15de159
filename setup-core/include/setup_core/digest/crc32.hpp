// CRC-32 of ZIP and gzip (reflected, polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vss {

[[nodiscard]] std::uint32_t compute_crc32(std::string_view bytes);

// Incremental form for data that arrives in chunks.
class Crc32 {
 public:
  void update(std::string_view bytes);
  [[nodiscard]] std::uint32_t value() const { return value_; }

 private:
  std::uint32_t value_ = 0;
};

}  // namespace vss
