/*
 * Checks compute_crc32 against the standard CRC-32 check values, and that a Crc32 fed in pieces,
 * empty ones included, gives the one-shot result.
 */
#include "setup_core/digest/crc32.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss {
namespace {

TEST(Crc32, KnownValues) {
  EXPECT_EQ(compute_crc32(""), 0u);
  EXPECT_EQ(compute_crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(compute_crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(compute_crc32(std::string(1, '\0')), 0xD202EF8Du);
}

TEST(Crc32, IncrementalEqualsOneShot) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
  // Splits at 0 and data.size() leave one piece empty, and the empty update between the pieces
  // must change nothing.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{2500}, data.size()}) {
    Crc32 crc;
    crc.update(std::string_view(data).substr(0, split));
    crc.update("");
    crc.update(std::string_view(data).substr(split));
    EXPECT_EQ(crc.value(), compute_crc32(data)) << "split at " << split;
  }
}

}  // namespace
}  // namespace vss
