// Bytes no compressor or digest shortcut can guess, the same for the same
// seed on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace vss::testing {

[[nodiscard]] inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

}  // namespace vss::testing
