/*
 * Checks the carry-less-multiplication CRC-32 path, reached through compute_crc32 and Crc32,
 * against zlib's crc32 on random bytes, and skips when the processor lacks the instruction.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "digest/crc32_carryless.hpp"
#include "setup_core/digest/crc32.hpp"

namespace vss {
namespace {

std::uint32_t zlib_crc(std::string_view bytes) {
  // A start value of 0 is zlib's value for a fresh CRC.
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Every length around the 16- and 64-byte steps, at every alignment, and a
// few long runs, against zlib's table walk.
TEST(Crc32Carryless, AgreesWithZlibAtEveryLengthAndAlignment) {
  if (!detail::crc32_carryless_available()) GTEST_SKIP() << "no carry-less multiplication on this processor";
  // A fixed seed makes a failing offset and length repeat on every run.
  std::mt19937 random(12345);
  std::string data(70000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // Offsets 0 to 15 put the start at each position within a 16-byte block, and lengths up to 299
  // cross several 64-byte steps and leave every remainder.
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length < 300; ++length) {
      const std::string_view slice(data.data() + offset, length);
      ASSERT_EQ(compute_crc32(slice), zlib_crc(slice)) << "offset " << offset << " length " << length;
    }
  }
  for (std::size_t length : {std::size_t{1023}, std::size_t{4096}, std::size_t{65536}, std::size_t{69999}}) {
    const std::string_view slice(data.data() + 1, length);
    EXPECT_EQ(compute_crc32(slice), zlib_crc(slice)) << "length " << length;
  }
  // Chained updates continue the same CRC.
  Crc32 chained;
  // The splits at 100 and 5100 fall off any 16-byte boundary, so the carried state must continue
  // mid-block.
  chained.update(std::string_view(data).substr(0, 100));
  chained.update(std::string_view(data).substr(100, 5000));
  chained.update(std::string_view(data).substr(5100));
  EXPECT_EQ(chained.value(), zlib_crc(data));
  // Blocks of exactly 64 bytes, all zero and all ones.
  EXPECT_EQ(compute_crc32(std::string(64, '\0')), zlib_crc(std::string(64, '\0')));
  EXPECT_EQ(compute_crc32(std::string(64, '\xff')), zlib_crc(std::string(64, '\xff')));
}

}  // namespace
}  // namespace vss
