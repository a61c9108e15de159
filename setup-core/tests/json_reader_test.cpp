/*
 * Runs parse_json over four kinds of input: a public conformance corpus, malformed texts with
 * their exact error wording and position, deeply nested containers, and well-formed numbers,
 * strings and objects whose resulting Values are inspected. Each test passes a string to
 * parse_json and reads either the returned Value or the error through display() or text.
 * nested_arrays builds the nesting inputs. The depth bound comes from ParseOptions, and by default
 * it accepts 127 levels and refuses the 128th.
 */
#include "setup_core/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace vss::json {
namespace {

using testing::read_file;

// Puts levels opening brackets before as many closing ones, so nested_arrays(3) is "[[[]]]", an
// empty array nested three deep.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Files named y_ must parse and files named n_ must be refused. The two counters only prove that
// both groups were found, so a missing or empty corpus directory fails instead of passing with
// nothing checked.
TEST(JsonReader, PublicParsingSuite) {
  const std::filesystem::path dir = std::filesystem::path(VSS_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    const auto parsed = parse_json(text);
    if (name.starts_with("y_")) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only from a result that holds no value.
      EXPECT_TRUE(parsed.has_value()) << name << ": " << parsed.error().display();
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed.has_value()) << name << " was accepted";
      ++refused;
    }
    // i_ files may go either way; reaching this line without a crash is the test.
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(JsonReader, FaultTextsAndPositions) {
  struct Case {
    std::string input;
    std::string display;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[x]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},        // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"ab\xe2\x82\"", "invalid unicode code point at line 1 column 4"},     // cut short
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
  };
  // ASSERT rather than EXPECT, because error() may only be read once the result is known to hold
  // no value.
  for (const Case& c : cases) {
    const auto parsed = parse_json(c.input);
    ASSERT_FALSE(parsed.has_value()) << "accepted: " << c.input;
    EXPECT_EQ(parsed.error().display(), c.display) << "input: " << c.input;
  }
}

// Arrays and objects count alike toward the bound. 127 nested objects parse, and one more array
// around them is refused. ParseOptions{4} accepts 3 levels and refuses 4, so the number given is
// the first depth refused.
TEST(JsonReader, NestingBound) {
  EXPECT_TRUE(parse_json(nested_arrays(127)).has_value());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_json(objects).has_value());
  EXPECT_FALSE(parse_json("[" + objects + "]").has_value());
  EXPECT_TRUE(parse_json(nested_arrays(3), ParseOptions{4}).has_value());
  EXPECT_FALSE(parse_json(nested_arrays(4), ParseOptions{4}).has_value());

  // Far deeper than any stack would take: refused at level 128, and an
  // unbounded reader still builds it without recursion.
  const auto deep = parse_json(nested_arrays(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
  // An unclosed run also stops at the bound, before the missing closing brackets are noticed.
  EXPECT_FALSE(parse_json(std::string(100000, '[')).has_value());
  // With size_t(-1) no depth is refused, so the same input is read to its end and fails only for
  // running out of text.
  const auto unbounded = parse_json(std::string(100000, '['), ParseOptions{std::size_t(-1)});
  ASSERT_FALSE(unbounded.has_value());
  EXPECT_EQ(unbounded.error().text, "EOF while parsing a list");
}

// Integers that fit in uint64 stay unsigned_integer, and negative ones that fit in int64 become
// negative_integer. A value one past either range, any fraction or exponent, and -0 all become
// floating.
TEST(JsonReader, NumberForms) {
  struct Case {
    std::string input;
    Value::Type type;
  };
  const Case cases[] = {
      {"0", Value::Type::unsigned_integer},
      {"18446744073709551615", Value::Type::unsigned_integer},
      {"18446744073709551616", Value::Type::floating},
      {"-1", Value::Type::negative_integer},
      {"-9223372036854775808", Value::Type::negative_integer},
      {"-9223372036854775809", Value::Type::floating},
      {"-0", Value::Type::floating},
      {"1.0", Value::Type::floating},
      {"1e2", Value::Type::floating},
      {"1E-2", Value::Type::floating},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->type(), c.type) << c.input;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->as_unsigned(), 18446744073709551615u);
  EXPECT_EQ(parse_json("-9223372036854775808")->as_negative(), INT64_MIN);
  EXPECT_EQ(parse_json("18446744073709551616")->as_floating(), 18446744073709551616.0);
  // -0 must keep its sign, which no integer form can hold, so it is stored as floating.
  EXPECT_TRUE(std::signbit(parse_json("-0")->as_floating()));
  EXPECT_EQ(parse_json("0.1")->as_floating(), 0.1);
  // Underflow rounds to zero and keeps its sign, while overflow (1e400 in the fault cases) is an
  // error.
  EXPECT_EQ(parse_json("1e-400")->as_floating(), 0.0);
  EXPECT_TRUE(std::signbit(parse_json("-1e-400")->as_floating()));
  EXPECT_EQ(parse_json("4.9e-324")->as_floating(), 4.9e-324);
  // Thirty digits with a large negative exponent must give exactly the compiler's correctly
  // rounded literal.
  EXPECT_EQ(parse_json("123456789012345678901234567890e-30")->as_floating(), 123456789012345678901234567890e-30);
}

TEST(JsonReader, StringsDecode) {
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\xf0\x9f\x98\x80 raw\"", "\xf0\x9f\x98\x80 raw"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().display();
    EXPECT_EQ(parsed->as_string(), c.text) << c.input;
  }
}

TEST(JsonReader, ValuesAndDuplicateMembers) {
  // Whitespace before and after the value, including \r\n\t, is accepted.
  const auto parsed = parse_json(" {\"b\":[true,false,null,{}],\"a\":1,\"b\":\"later\"} \r\n\t");
  ASSERT_TRUE(parsed.has_value());
  const Object& object = parsed->as_object();
  // A repeated key keeps the position of its first appearance and takes the last value, so "b"
  // stays first with "later" and there are 2 members.
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.members()[0].key, "b");
  EXPECT_EQ(object.members()[0].value, Value("later"));
  EXPECT_EQ(object.members()[1].key, "a");

  const auto array = parse_json("[true,false,null,{},[]]");
  ASSERT_TRUE(array.has_value());
  Array expected;
  expected.push_back(Value(true));
  expected.push_back(Value(false));
  expected.push_back(Value());
  expected.push_back(Value::object());
  expected.push_back(Value::array());
  EXPECT_EQ(*array, Value(std::move(expected)));
}

// 100000 members, then a repeat of k5 at the end. The replacement must land at index 5 and the
// size must stay 100000. find is checked on the last key and on one never inserted.
TEST(JsonReader, LargeObjectWithLateDuplicate) {
  constexpr int count = 100000;
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"again\"}";
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  const Object& object = parsed->as_object();
  ASSERT_EQ(object.size(), std::size_t{count});
  EXPECT_EQ(object.members()[5].value, Value("again"));
  // The parsed 99999 compares equal to Value::integer(99999), so small non-negative literals parse
  // to the same kind that Value::integer makes.
  EXPECT_EQ(*object.find("k99999"), Value::integer(99999));
  EXPECT_EQ(object.find("k100000"), nullptr);
}

}  // namespace
}  // namespace vss::json
