/*
 * Checks that digest_bytes yields "sha256:" followed by the 64 lowercase hex digits of the SHA-256
 * hash, 7 + 64 = 71 characters, and that is_content_digest accepts exactly that form.
 */
#include "setup_core/digest/content_digest.hpp"

#include <gtest/gtest.h>

namespace vss {
namespace {

TEST(ContentDigest, DigestBytesIsPrefixedLowercaseHex) {
  EXPECT_EQ(digest_bytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_bytes(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_bytes("abc").size(), 71u);
}

TEST(ContentDigest, RecognisesOnlyTheExactForm) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  // Each refused case misses the valid form in one way: the length, letter case, a non-hex digit,
  // or the prefix.
  const Case cases[] = {
      {"sha256:" + hex64, true},
      {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + hex64 + "a", false},
      {"sha256:" + std::string(63, 'a') + "A", false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"SHA256:" + hex64, false},
      {"sha512:" + hex64, false},
      {"sha256-" + hex64, false},
      {hex64 + "1234567", false},
      {"", false},
      {"sha256:", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_content_digest(c.text), c.valid) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace vss
