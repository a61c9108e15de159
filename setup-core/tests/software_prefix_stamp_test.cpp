/*
 * Tests that a `PrefixStamp` and a `Snapshot` are written as exact JSON bytes and read back to
 * equal values. The writer appends to a string or returns one. The stamp reader works from a
 * `json::Cursor`, while `read_snapshot_json` takes the whole text. The reader tests show what is
 * allowed: white space, any member order and a positional array form. They also show what is
 * refused: unknown, repeated or missing members, wrong types and numbers that are not plain
 * integers in range. The digest of a snapshot's JSON is shown to depend on the order of its
 * entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"

namespace vss::software {
namespace {

// A string shaped like a digest; only its bytes matter here, and nothing checks its value.
const std::string kContentDigest = "sha256:" + std::string(64, 'a');

// The fields in order are device, inode, length, mode, link and content; 0600 is octal.
PrefixStamp file_stamp_value() { return PrefixStamp{2049, 131, 7, 0600, false, kContentDigest}; }

TEST(PrefixStampJson, WritesExactBytes) {
  struct Case {
    const char* name;
    PrefixStamp stamp;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"file", file_stamp_value(),
       R"({"device":2049,"inode":131,"length":7,"mode":384,"link":false,"content":")" + kContentDigest + R"("})"},
      {"link", PrefixStamp{18446744073709551615ULL, 0, 23, 0777, true, "/p/2.1.296/package/vexlor"},
       R"({"device":18446744073709551615,"inode":0,"length":23,"mode":511,"link":true,)"
       R"("content":"/p/2.1.296/package/vexlor"})"},
      // Quote, backslash, the five short escapes, other controls as \u00xx;
      // '/', DEL and non-ASCII pass unchanged. The length stays the raw one.
      {"escaped link", PrefixStamp{1, 2, 14, 0777, true, std::string("a\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9", 14)},
       "{\"device\":1,\"inode\":2,\"length\":14,\"mode\":511,\"link\":true,"
       "\"content\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"}"},
  };
  for (const Case& c : cases) {
    // Starting from "x" shows the writer appends to the string instead of replacing it.
    std::string out = "x";
    write_stamp_json(c.stamp, out);
    EXPECT_EQ(out, "x" + c.json) << c.name;
    // Each expected text must also read back to the same stamp, so the writer and reader agree.
    json::Cursor cursor(c.json);
    auto back = read_exposure_stamp(cursor);
    ASSERT_TRUE(back) << c.name << ": " << back.error().display();
    EXPECT_EQ(*back, c.stamp) << c.name;
  }
}

TEST(SnapshotJson, WritesExactBytes) {
  // A snapshot holds a root identity, a bin identity, and an ordered list of name and
  // optional-stamp pairs; an absent stamp is written as null.
  const Snapshot stamped{{1, 2}, {3, 4}, {{"vexlor", PrefixStamp{5, 6, 3, 0777, true, "/x"}}, {".vexlor.version", std::nullopt}}};
  const Snapshot absent{{1, 2}, {3, 4}, {{"vexlor", std::nullopt}, {".vexlor.version", std::nullopt},
                                         {".vexlor.manifest.json", std::nullopt}}};
  // No entries, with identity numbers at both extremes.
  const Snapshot empty{{0, 0}, {18446744073709551615ULL, 7}, {}};
  struct Case {
    const char* name;
    const Snapshot* snapshot;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"stamped", &stamped,
       R"({"root_identity":{"device":1,"inode":2},"bin_identity":{"device":3,"inode":4},"entries":[)"
       R"(["vexlor",{"device":5,"inode":6,"length":3,"mode":511,"link":true,"content":"/x"}],)"
       R"([".vexlor.version",null]]})"},
      {"absent", &absent,
       R"({"root_identity":{"device":1,"inode":2},"bin_identity":{"device":3,"inode":4},"entries":[)"
       R"(["vexlor",null],[".vexlor.version",null],[".vexlor.manifest.json",null]]})"},
      {"empty", &empty,
       R"({"root_identity":{"device":0,"inode":0},"bin_identity":{"device":18446744073709551615,"inode":7},)"
       R"("entries":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapshot_json(*c.snapshot), c.json) << c.name;
    auto back = read_snapshot_json(c.json);
    ASSERT_TRUE(back) << c.name << ": " << back.error().display();
    EXPECT_EQ(*back, *c.snapshot) << c.name;
  }
}

TEST(SnapshotJson, SameStateSameDigestAndOrderMatters) {
  Snapshot a{{1, 2}, {3, 4}, {{"vexlor", file_stamp_value()}, {".vexlor.version", file_stamp_value()}}};
  Snapshot b = a;
  EXPECT_EQ(digest_bytes(snapshot_json(a)), digest_bytes(snapshot_json(b)));
  // Entries are written as an ordered array and not sorted, so swapping two changes the bytes and
  // the digest.
  std::swap(b.entries[0], b.entries[1]);
  EXPECT_NE(digest_bytes(snapshot_json(a)), digest_bytes(snapshot_json(b)));
}

TEST(PrefixStampJson, ReaderAcceptsWhatTheFormatAllows) {
  struct Case {
    const char* name;
    std::string json;
    PrefixStamp expected;
  };
  const std::vector<Case> cases = {
      {"white space", " {\n\"device\" : 1 ,\t\"inode\":2,\r\"length\":3,\"mode\":4,\"link\":false,\"content\":\"c\"} ",
       PrefixStamp{1, 2, 3, 4, false, "c"}},
      {"other member order", R"({"content":"c","link":true,"mode":4,"length":3,"inode":2,"device":1})",
       PrefixStamp{1, 2, 3, 4, true, "c"}},
      {"positional", R"([1,2,3,4,false,"c"])", PrefixStamp{1, 2, 3, 4, false, "c"}},
      {"mode 4096 is the launch check's business", R"({"device":1,"inode":2,"length":3,"mode":4096,"link":false,"content":"c"})",
       PrefixStamp{1, 2, 3, 4096, false, "c"}},
      {"mode at u32 max", R"({"device":1,"inode":2,"length":3,"mode":4294967295,"link":false,"content":"c"})",
       PrefixStamp{1, 2, 3, 4294967295U, false, "c"}},
  };
  for (const Case& c : cases) {
    json::Cursor cursor(c.json);
    auto read = read_exposure_stamp(cursor);
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

TEST(PrefixStampJson, ReaderRefusals) {
  // Ends each truncated stamp with valid link and content members, so each case differs in one
  // member only.
  const std::string tail = R"(,"link":false,"content":"c"})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"seventh member", R"({"device":1,"inode":2,"length":3,"mode":4,"link":false,"content":"c","x":1})"},
      {"mode repeated", R"({"device":1,"inode":2,"length":3,"mode":4,"mode":4)" + tail},
      {"missing content", R"({"device":1,"inode":2,"length":3,"mode":4,"link":false})"},
      {"null device", R"({"device":null,"inode":2,"length":3,"mode":4)" + tail},
      {"mode beyond u32", R"({"device":1,"inode":2,"length":3,"mode":4294967296)" + tail},
      {"mode as fraction", R"({"device":1,"inode":2,"length":3,"mode":420.0)" + tail},
      {"mode with exponent", R"({"device":1,"inode":2,"length":3,"mode":4e2)" + tail},
      {"negative length", R"({"device":1,"inode":2,"length":-3,"mode":4)" + tail},
      {"device beyond u64", R"({"device":18446744073709551616,"inode":2,"length":3,"mode":4)" + tail},
      {"link as text", R"({"device":1,"inode":2,"length":3,"mode":4,"link":"false","content":"c"})"},
      {"content as number", R"({"device":1,"inode":2,"length":3,"mode":4,"link":false,"content":1})"},
      {"positional too short", R"([1,2,3,4,false])"},
      {"positional too long", R"([1,2,3,4,false,"c",7])"},
      {"not an object", R"("stamp")"},
  };
  for (const auto& [name, json] : cases) {
    json::Cursor cursor(json);
    EXPECT_FALSE(read_exposure_stamp(cursor)) << name;
  }
}

TEST(SnapshotJson, ReaderRefusalsAndIdentityLeniency) {
  const std::string stamp = R"({"device":1,"inode":2,"length":3,"mode":4,"link":false,"content":"c"})";
  const std::string ids = R"("root_identity":{"device":1,"inode":2},"bin_identity":{"device":3,"inode":4})";
  struct Case {
    const char* name;
    std::string json;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"identity with an extra member",
       R"({"root_identity":{"device":1,"inode":2,"extra":[1]},"bin_identity":{"device":3,"inode":4},"entries":[]})",
       true},
      {"positional snapshot", R"([{"device":1,"inode":2},{"device":3,"inode":4},[["n",null]]])", true},
      {"pair with a stamp", "{" + ids + R"(,"entries":[["n",)" + stamp + "]]}", true},
      {"pair with one element", "{" + ids + R"(,"entries":[["n"]]})", false},
      {"pair with three elements", "{" + ids + R"(,"entries":[["n",null,null]]})", false},
      {"pair as object", "{" + ids + R"(,"entries":[{"n":null}]})", false},
      {"unknown member", "{" + ids + R"(,"entries":[],"x":1})", false},
      {"entries repeated", "{" + ids + R"(,"entries":[],"entries":[]})", false},
      {"entries missing", "{" + ids + "}", false},
      {"entries null", "{" + ids + R"(,"entries":null})", false},
      {"identity missing inode", R"({"root_identity":{"device":1},"bin_identity":{"device":3,"inode":4},"entries":[]})",
       false},
      {"identity device repeated",
       R"({"root_identity":{"device":1,"device":1,"inode":2},"bin_identity":{"device":3,"inode":4},"entries":[]})",
       false},
      {"bad stamp inside", "{" + ids + R"(,"entries":[["n",{"device":1}]]})", false},
      {"positional too short", R"([{"device":1,"inode":2},{"device":3,"inode":4}])", false},
      {"positional too long", R"([{"device":1,"inode":2},{"device":3,"inode":4},[],1])", false},
      {"trailing text", "{" + ids + R"(,"entries":[]} x)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_snapshot_json(c.json).has_value(), c.accepted) << c.name;
}

}  // namespace
}  // namespace vss::software
