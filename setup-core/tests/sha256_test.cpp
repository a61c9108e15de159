/*
 * Tests the SHA-256 hasher with both block functions: the portable one and the SHA-extension one.
 * The checks cover published vectors, a Python hashlib reference over random data, restarting
 * after finish, and the paired update_both path. The parameterized fixture forces the process-wide
 * engine before each test and restores the preferred engine afterwards. Extension runs are skipped
 * on processors without support. Two standalone tests compare the engines directly on random
 * inputs and pin down the hex formatting.
 */
#include "setup_core/digest/sha256.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "support/python_reference.hpp"
#include "support/random_bytes.hpp"

namespace vss {
namespace {

// Runs each test once per block function; the engine is process-wide, so it
// is put back to what the processor offers afterwards.
class Sha256EngineTest : public ::testing::TestWithParam<Sha256Engine> {
 protected:
  // The skip comes before forcing, so on processors without the extensions that run is reported as
  // skipped rather than attempted.
  void SetUp() override {
    if (GetParam() == Sha256Engine::sha_extensions && !sha256_extensions_available()) {
      GTEST_SKIP() << "this processor lacks the SHA extensions";
    }
    ASSERT_TRUE(sha256_force_engine(GetParam()));
  }
  // Restoring the preferred engine keeps later tests, including the non-parameterized ones, from
  // inheriting whichever engine this test forced.
  void TearDown() override {
    (void)sha256_force_engine(sha256_extensions_available() ? Sha256Engine::sha_extensions
                                                            : Sha256Engine::portable);
  }
};

using testing::random_bytes;

// Feeds the bytes in chunks of the given sizes, cycling through them.
Sha256Digest hash_in_chunks(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  Sha256 hasher;
  std::size_t next = 0;
  while (!bytes.empty()) {
    // Sizes are cycled: with {1, 63, 65} and 200 bytes, the takes are 1, 63, 65, 1, 63 and then
    // the remaining 7. The sizes vector must not be empty, since the modulo would divide by zero.
    const std::size_t take = std::min(bytes.size(), sizes[next++ % sizes.size()]);
    hasher.update(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  return hasher.finish();
}

TEST_P(Sha256EngineTest, PublishedExamples) {
  struct Case {
    const char* name;
    std::string message;
    const char* hex;
  };
  // The 56-byte message leaves no room for the 0x80 marker and 8-byte length in its block, so
  // padding spills into a second block.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_lower(sha256(c.message)), c.hex) << c.name;
  }
}

// Every length from 0 to 1000 covers each padding position several times;
// the large input crosses many multi-block calls. Both are checked against
// Python's hashlib, one-shot and fed in uneven chunks.
TEST_P(Sha256EngineTest, AgreesWithIndependentImplementation) {
  constexpr std::size_t kPrefixes = 1000;
  // The fixed seed makes the data reproducible. The extra 17 bytes keep the whole input from
  // ending on a 64-byte block boundary.
  const std::string data = random_bytes(3 * 1024 * 1024 + 17, 20261212);
  // The process id in the name keeps concurrent test processes from sharing one input file.
  const std::string path =
      ::testing::TempDir() + "sha256_reference_input." + std::to_string(::getpid()) + ".bin";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(file.good());
  }
  // The reference prints one digest for each prefix length 0 through kPrefixes, then the
  // whole-input digest; that is why the size check expects kPrefixes + 2.
  const auto expected = testing::run_python_reference("sha256-prefixes '" + path + "' " + std::to_string(kPrefixes));
  // The file is removed before the result is checked, so it is deleted even when the reference
  // failed to run.
  std::remove(path.c_str());
  ASSERT_TRUE(expected.has_value()) << "the Python reference did not run";
  ASSERT_EQ(expected->size(), kPrefixes + 2);

  // 63 and 65 stop just short of and just past a block boundary, and 128 covers two whole blocks.
  // This moves the buffered remainder through every offset.
  const std::vector<std::size_t> odd_chunks = {1, 63, 65, 7, 128, 3};
  for (std::size_t n = 0; n <= kPrefixes; ++n) {
    const std::string_view prefix = std::string_view(data).substr(0, n);
    ASSERT_EQ(hex_lower(sha256(prefix)), (*expected)[n]) << "one-shot, length " << n;
    ASSERT_EQ(hex_lower(hash_in_chunks(prefix, odd_chunks)), (*expected)[n]) << "chunked, length " << n;
  }
  EXPECT_EQ(hex_lower(sha256(data)), expected->back()) << "whole input, one-shot";
  EXPECT_EQ(hex_lower(hash_in_chunks(data, {100000, 1, 64 * 1024 + 5})), expected->back())
      << "whole input, chunked";
}

TEST_P(Sha256EngineTest, FinishStartsOver) {
  Sha256 hasher;
  hasher.update("abc");
  (void)hasher.finish();
  // Equality with a fresh hash shows that finish leaves the hasher as if newly constructed.
  hasher.update("abc");
  EXPECT_EQ(hasher.finish(), sha256("abc"));
}

// Two hashers fed the same bytes together end where two separate feeds
// end, whether or not they start at a block boundary and at the same one.
TEST_P(Sha256EngineTest, UpdateBothEqualsTwoUpdates) {
  const std::string data = random_bytes(3 * 65536 + 77, 20261213);
  // Leads of 0, 64 and 128 start update_both on a block boundary, while 5 and 63 start it
  // mid-block. The sizes cover none, under one block, exactly one block, and many blocks.
  for (const std::size_t first_lead : {std::size_t{0}, std::size_t{64}, std::size_t{5}}) {
    for (const std::size_t second_lead : {std::size_t{0}, std::size_t{128}, std::size_t{63}}) {
      for (const std::size_t size : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{65536},
                                     std::size_t{3 * 65536 + 77}}) {
        Sha256 first;
        Sha256 second;
        first.update(std::string_view(data).substr(0, first_lead));
        // Taking the second lead from offset 1000 gives the two hashers different prefixes, so
        // swapped state would show up.
        second.update(std::string_view(data).substr(1000, second_lead));
        Sha256::update_both(first, second, data.data(), size);
        const std::string first_bytes = data.substr(0, first_lead) + data.substr(0, size);
        const std::string second_bytes = data.substr(1000, second_lead) + data.substr(0, size);
        const std::string at = "leads " + std::to_string(first_lead) + "/" + std::to_string(second_lead) +
                               ", size " + std::to_string(size);
        EXPECT_EQ(first.finish(), sha256(first_bytes)) << at;
        EXPECT_EQ(second.finish(), sha256(second_bytes)) << at;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         ::testing::Values(Sha256Engine::portable, Sha256Engine::sha_extensions),
                         [](const auto& param_info) {
                           // Names the instantiations so failures read as portable or
                           // sha_extensions.
                           return param_info.param == Sha256Engine::portable ? "portable" : "sha_extensions";
                         });

TEST(Sha256, EnginesAgreeOnRandomInputs) {
  if (!sha256_extensions_available()) GTEST_SKIP() << "this processor lacks the SHA extensions";
  for (std::uint32_t seed = 0; seed < 64; ++seed) {
    // Input lengths run from 200 to 200 + 63 × 37 = 2531 bytes, each with its own seed.
    const std::string data = random_bytes(seed * 37 + 200, seed);
    ASSERT_TRUE(sha256_force_engine(Sha256Engine::portable));
    const Sha256Digest portable = sha256(data);
    ASSERT_TRUE(sha256_force_engine(Sha256Engine::sha_extensions));
    EXPECT_EQ(sha256(data), portable) << "seed " << seed;
  }
}

TEST(Sha256, HexIsLowercaseHighNibbleFirst) {
  Sha256Digest digest{};
  digest[0] = 0xab;
  digest[1] = 0x0f;
  digest[31] = 0xf0;
  // Bytes 2 through 30 are zero: 29 bytes give the 58 '0' characters between "ab0f" and "f0".
  EXPECT_EQ(hex_lower(digest), "ab0f" + std::string(58, '0') + "f0");
}

}  // namespace
}  // namespace vss
