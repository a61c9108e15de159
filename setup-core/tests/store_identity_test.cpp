/*
 * Tests the JSON form of a store identity. Text made by write_identity_json must read back through
 * read_identity_json to the same device and inode. Hand-written texts cover member order, unknown
 * members, whitespace and each refusal. The local read helper turns every parse into one string
 * that can be compared: either "device/inode" or the reader's message after "error: ".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/store/identity.hpp"

namespace vss::store {
namespace {

// The identity read from text, or the reader's message.
std::string read(const std::string& text) {
  json::Cursor cursor(text);
  auto identity = read_identity_json(cursor);
  if (!identity) return "error: " + identity.error().display();
  // A good object still fails here if cursor.finish() reports an error for what follows it.
  if (auto end = cursor.finish(); !end) return "error: " + end.error().display();
  return std::to_string(identity->device) + "/" + std::to_string(identity->inode);
}

TEST(StoreIdentity, ReadsWhatItWritesAndPassesOverOtherMembers) {
  // The largest u64 shows that a device number keeps its full range through a write and a read.
  for (const Identity identity : {Identity{0, 0}, Identity{18446744073709551615ull, 42}, Identity{7, 9}}) {
    const std::string text = write_identity_json(identity);
    EXPECT_EQ(read(text), std::to_string(identity.device) + "/" + std::to_string(identity.inode)) << text;
  }
  struct Case {
    std::string text;
    std::string read;  // "device/inode", or a part of the refusal
  };
  // The 18446744073709551616 case shows that an integer one past the u64 range is refused as
  // floating point, just as 1.0 and 1e3 are.
  const std::vector<Case> cases = {
      {R"({"inode":2,"device":1})", "1/2"},
      {R"({"device":1,"other":{"deep":[1,2]},"inode":2,"more":"x"})", "1/2"},
      {R"( { "device" : 1 , "inode" : 2 } )", "1/2"},
      {R"({"device":1})", "missing field `inode`"},
      {R"({"inode":2})", "missing field `device`"},
      {R"({})", "missing field `device`"},
      {R"({"device":1,"device":1,"inode":2})", "duplicate field `device`"},
      {R"({"device":1,"inode":2,"inode":2})", "duplicate field `inode`"},
      {R"({"device":-1,"inode":2})", "invalid value: integer `-1`, expected u64"},
      {R"({"device":1.0,"inode":2})", "invalid type: floating point"},
      {R"({"device":1e3,"inode":2})", "invalid type: floating point"},
      {R"({"device":18446744073709551616,"inode":2})", "invalid type: floating point"},
      {R"({"device":"1","inode":2})", "invalid type: string \"1\", expected u64"},
      {R"({"device":1,"inode":null})", "invalid type: null, expected u64"},
      {R"("1/2")", "expected struct Identity"},
      {R"(null)", "expected struct Identity"},
  };
  for (const Case& c : cases) {
    const std::string got = read(c.text);
    // An expected value with no space is an exact "device/inode" result, such as "1/2". One with a
    // space is a piece of a message, such as "missing field `inode`", and may appear anywhere in
    // an error.
    if (!c.read.contains(' ')) {
      EXPECT_EQ(got, c.read) << c.text;
    } else {
      EXPECT_TRUE(got.starts_with("error: ") && got.find(c.read) != std::string::npos)
          << c.text << " read as " << got;
    }
  }
}

}  // namespace
}  // namespace vss::store
