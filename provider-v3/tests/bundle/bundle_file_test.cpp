/*
 * Tests the bounded read of a bundle file. read_measured_bundle takes an open descriptor with a
 * measured and a claimed length, and read_bundle_file takes a path with a claim. Each returns the
 * length it saw, the bytes when it kept them, and a digest of exactly those bytes. The cases move
 * the measure and the claim around a file whose real size is fixed, so the result shows which of
 * the three numbers the read trusts.
 */
#include "bundle/bundle_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <string>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/files.hpp"
#include "support/bundle_maker.hpp"

namespace vss::bundle {
namespace {

// A file whose length moved between fstat and the read: what is read and
// hashed is what was really there, never more than one byte past the claim.
TEST(BundleFile, ReadsWhatIsThereWhenTheFileMovedAfterItWasMeasured) {
  testing::ScratchDirectory dir;
  const std::string path = dir.path() + "/bundle.zip";
  const std::string content(200000, 'q');
  std::ofstream(path, std::ios::binary) << content;
  struct Case {
    const char* label;
    std::uint64_t measured;
    std::uint64_t claimed;
    std::uint64_t length;  // what the read reports
  };
  // Traced against the 200000-byte file: a claim of 150000 reads 150001 bytes, the claim plus one,
  // which is enough to show growth past the claim. A measure and claim of 300000 read the 200000
  // bytes that are really there.
  const Case cases[] = {
      {"grew to exactly the claim", 1000, 200000, 200000},
      {"grew past the claim", 1000, 150000, 150001},
      {"grew by a byte past a claim equal to the measure", 1000, 1000, 1001},
      {"shrank", 300000, 300000, 200000},
      {"as measured", 200000, 200000, 200000},
  };
  for (const Case& c : cases) {
    // A fresh descriptor per case starts each read at offset zero.
    auto fd = os::open_at(os::kWorkingDirectory, path, O_RDONLY);
    ASSERT_TRUE(fd) << c.label;
    auto read = read_measured_bundle(fd->get(), c.measured, c.claimed);
    ASSERT_TRUE(read) << c.label;
    EXPECT_EQ(read->length, c.length) << c.label;
    ASSERT_TRUE(read->bytes) << c.label;
    EXPECT_EQ(*read->bytes, content.substr(0, c.length)) << c.label;
    EXPECT_EQ(read->digest, digest_bytes(content.substr(0, c.length))) << c.label;
  }
}

TEST(BundleFile, FileMeasuredLongerThanItsClaimIsNotRead) {
  testing::ScratchDirectory dir;
  const std::string path = dir.path() + "/bundle.zip";
  std::ofstream(path, std::ios::binary) << std::string(5000, 'q');
  // One byte over the claim: length reports the full 5000 while bytes stay empty, so nothing past
  // the claim is kept.
  auto read = read_bundle_file(path, 4999);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->length, 5000u);
  EXPECT_FALSE(read->bytes);
}

}  // namespace
}  // namespace vss::bundle
