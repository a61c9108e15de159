/*
 * Tests canonical JSON encoding: shared input/output vector files from the test data, hand-written
 * encodings, refusal of any floating-point value at any depth, the insert_json_* helpers and the
 * UTF-16 key order. Values are parsed with parse_json and then encoded by canonical_json or
 * encode_canonical_json. Every encoding failure must carry one message and the integrity_mismatch
 * kind.
 */
#include "setup_core/json/canonical.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "setup_core/json/reader.hpp"
#include "support/temp_dir.hpp"

namespace vss::json {
namespace {

// The exact message every refused floating-point value must carry.
constexpr std::string_view integer_only =
    "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here";

using testing::read_file;

// A parse failure is recorded, and an empty Value is returned so the test goes on.
Value parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Value();
}

TEST(CanonicalJson, PublicVectors) {
  const std::filesystem::path dir = std::filesystem::path(VSS_TESTDATA_DIR) / "json-canonicalization" / "testdata";
  struct Case {
    std::string name;
    bool has_float;
  };
  // Files with floats cannot be encoded here, so they check the refusal instead of an output file.
  const Case cases[] = {{"arrays.json", false},     {"french.json", false}, {"structures.json", true},
                        {"unicode.json", false},    {"values.json", true},  {"weird.json", false}};
  for (const Case& c : cases) {
    const std::string input = read_file(dir / "input" / c.name);
    // An empty read means the vector file is missing, which would otherwise look like a valid
    // case.
    ASSERT_FALSE(input.empty()) << c.name;
    const auto value = parse_json(input);
    ASSERT_TRUE(value.has_value()) << c.name << ": " << value.error().display();
    const auto encoded = canonical_json(*value);
    if (c.has_float) {
      ASSERT_FALSE(encoded.has_value()) << c.name;
      EXPECT_EQ(encoded.error().message, integer_only) << c.name;
      EXPECT_EQ(encoded.error().kind, RuntimeErrorKind::integrity_mismatch) << c.name;
    } else {
      ASSERT_TRUE(encoded.has_value()) << c.name;
      EXPECT_EQ(*encoded, read_file(dir / "output" / c.name)) << c.name;
    }
  }
}

TEST(CanonicalJson, Encodings) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("")", R"("")"},
      {R"({"ab":1,"a":2,"B":3,"":4})", R"({"":4,"B":3,"a":2,"ab":1})"},
      {R"({"\uff5e":1,"\ud83d\ude00":2})", "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\x9e\":1}"},
      {R"({"b":{"d":[3,{"z":0,"y":-1}],"c":null},"a":[true,false]})",
       R"({"a":[true,false],"b":{"c":null,"d":[3,{"y":-1,"z":0}]}})"},
      {R"("\u000b/\u007f\u00e9")", "\"\\u000b/\x7f\xc3\xa9\""},
      {R"("\u0000\u0008\u0009\u000a\u000c\u000d\u001f\"\\")", R"("\u0000\b\t\n\f\r\u001f\"\\")"},
      {"[18446744073709551615,-9223372036854775808,0,-1]", "[18446744073709551615,-9223372036854775808,0,-1]"},
      {"  [ 1 , { \"k\" : \"v\" } ]  ", R"([1,{"k":"v"}])"},
  };
  for (const Case& c : cases) {
    const auto encoded = canonical_json(parsed(c.input));
    ASSERT_TRUE(encoded.has_value()) << c.input;
    EXPECT_EQ(*encoded, c.canonical) << c.input;
  }
}

TEST(CanonicalJson, FloatsAreRefusedAtAnyDepth) {
  // "-0" and one past the u64 maximum parse as floats, so they are refused as well.
  for (const char* input : {"1.0", "0.0", "-0", "[1e2]", R"({"a":{"b":[2,0.5]}})", "18446744073709551616"}) {
    std::string out;
    const auto encoded = encode_canonical_json(parsed(input), out);
    ASSERT_FALSE(encoded.has_value()) << input;
    EXPECT_EQ(encoded.error().message, integer_only) << input;
    EXPECT_EQ(encoded.error().kind, RuntimeErrorKind::integrity_mismatch) << input;
  }
  // The same nesting with integers only encodes as written.
  EXPECT_EQ(canonical_json(parsed(R"({"a":{"b":[2,1]}})")).value(), R"({"a":{"b":[2,1]}})");
}

// A later insert under the same key replaces the earlier one (five keys in the end), nullopt is
// written as null, an empty list as [], and list order is kept.
TEST(CanonicalJson, InsertionOrderDoesNotMatter) {
  Object first;
  insert_json_text(first, "name", "x");
  insert_json_number(first, "count", 4294967295u);
  insert_json_optional_text(first, "gone", std::nullopt);
  insert_json_text_list(first, "list", {"b", "a"});
  insert_json_text_list(first, "empty", {});
  Object second;
  insert_json_text_list(second, "empty", {"replaced"});
  insert_json_text_list(second, "empty", {});
  insert_json_text_list(second, "list", {"b", "a"});
  insert_json_optional_text(second, "gone", std::string("replaced"));
  insert_json_optional_text(second, "gone", std::nullopt);
  insert_json_number(second, "count", 4294967295u);
  insert_json_text(second, "name", "x");
  const std::string expected = R"({"count":4294967295,"empty":[],"gone":null,"list":["b","a"],"name":"x"})";
  EXPECT_EQ(canonical_json(Value(first)).value(), expected);
  EXPECT_EQ(canonical_json(Value(second)).value(), expected);
  EXPECT_EQ(second.size(), 5u);
}

// compare_utf16_order returns true only when a sorts strictly before b: equal keys give false, and
// a prefix sorts first.
TEST(CanonicalJson, Utf16KeyOrder) {
  struct Case {
    std::string a;
    std::string b;
    bool before;
  };
  const Case cases[] = {
      {"", "a", true},
      {"a", "", false},
      {"a", "a", false},
      {"a", "ab", true},
      {"B", "a", true},
      {"\xc3\xa9", "z", false},                              // U+00E9 after U+007A
      {"\xf0\x9f\x98\x80", "\xef\xbd\x9e", true},            // U+1F600 (D83D) before U+FF5E
      {"\xef\xbd\x9e", "\xf0\x9f\x98\x80", false},
      {"\xee\x80\x80", "\xf0\x90\x80\x80", false},           // U+E000 after U+10000 (D800)
      {"\xed\x9f\xbf", "\xf0\x90\x80\x80", true},            // U+D7FF before U+10000
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81", true},        // same high surrogate, low decides
      {"x\xf0\x9f\x98\x80", "x\xef\xbf\xbf", true},          // after a common prefix
      {"\xf0\x9f\x98\x80" "a", "\xf0\x9f\x98\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_utf16_order(c.a, c.b), c.before) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace vss::json
