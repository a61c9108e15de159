/*
 * Checks digest_tagged_json against fixed expected digests. The order in which keys are inserted
 * does not change the digest, but the tag does. A floating-point value nested anywhere is refused
 * with the encoder's error.
 */
#include "setup_core/digest/content_digest.hpp"

#include <gtest/gtest.h>

namespace vss {
namespace {

// The same object is built with its keys inserted in either order, so equal digests show that key
// order does not reach the canonical text.
json::Value sample(bool a_first) {
  json::Object object;
  json::Array list;
  list.emplace_back("x");
  list.emplace_back(nullptr);
  if (a_first) object.insert("a", json::Value::integer(1));
  object.insert("b", json::Value(std::move(list)));
  if (!a_first) object.insert("a", json::Value::integer(1));
  return json::Value(std::move(object));
}

// Expected values: Python's hashlib over the tag, a zero byte and the
// canonical text {"a":1,"b":["x",null]}.
TEST(TaggedDigest, HashesTagZeroByteAndCanonicalText) {
  EXPECT_EQ(digest_tagged_json("zotrel:provider-plan:v3", sample(true)).value(),
            "sha256:39b5e32ec6d8c6d96285e5032b132a9b8a2be0ae339535c6563a51da9b1b0dfa");
  EXPECT_EQ(digest_tagged_json("zotrel:provider-plan:v3", sample(false)).value(),
            "sha256:39b5e32ec6d8c6d96285e5032b132a9b8a2be0ae339535c6563a51da9b1b0dfa");
  // Only the tag differs from the first call, so the different digest shows that the tag is
  // hashed.
  EXPECT_EQ(digest_tagged_json("zotrel:bundle:v1", sample(true)).value(),
            "sha256:c55d83338d2c56fd30a1b550e8f6101c77af530bb565dfdf342149d9b96ccb12");
}

TEST(TaggedDigest, FloatAnywhereFailsWithTheEncodersError) {
  json::Object inner;
  inner.insert("f", json::Value::floating(1.0));
  json::Array list;
  list.emplace_back(std::move(inner));
  json::Object outer;
  outer.insert("list", json::Value(std::move(list)));
  // The float sits inside an object inside an array, so the refusal must come from a walk of the
  // whole value.
  const auto digest = digest_tagged_json("zotrel:bundle:v1", json::Value(std::move(outer)));
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().kind, RuntimeErrorKind::integrity_mismatch);
  EXPECT_EQ(digest.error().message,
            "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here");
}

}  // namespace
}  // namespace vss
