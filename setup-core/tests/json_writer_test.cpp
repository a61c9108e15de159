/*
 * Checks to_compact_json. It writes without whitespace, in insertion order, escapes control
 * characters, writes floating values so they read back as the same floating value with the same
 * sign, and writes non-finite values as null. The last test takes every corpus file that
 * parse_json accepts, writes it, and reads it back. The reread value must equal the first, and
 * writing it again must give the same text.
 */
#include "setup_core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "setup_core/json/reader.hpp"

namespace vss::json {
namespace {

TEST(CompactJson, KeepsInsertionOrderWithoutSpace) {
  Object inner;
  inner.insert("z", Value::integer(-5));
  inner.insert("a", Value("x\n\"\x01"));
  Object outer;
  outer.insert("b", Value(true));
  outer.insert("a", Value(Array{Value(), Value(inner), Value::array(), Value::object()}));
  outer.insert("c", Value::unsigned_integer(18446744073709551615u));
  EXPECT_EQ(to_compact_json(Value(outer)),
            R"({"b":true,"a":[null,{"z":-5,"a":"x\n\"\u0001"},[],{}],"c":18446744073709551615})");
}

TEST(CompactJson, FloatsStayFloatingPoint) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {1e21, "1e+21"},
      {333333333.33333329, "333333333.3333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_compact_json(Value::floating(c.value)), c.text) << c.text;
    // Infinity and NaN are written as null, which reads back as no number at all, so the round
    // trip is skipped for them.
    if (!std::isfinite(c.value)) continue;
    const auto back = parse_json(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    ASSERT_TRUE(back->is_floating()) << c.text;
    EXPECT_EQ(std::signbit(back->as_floating()), std::signbit(c.value)) << c.text;
    EXPECT_EQ(back->as_floating(), c.value) << c.text;
  }
}

TEST(CompactJson, SuiteValuesReadBackEqual) {
  const std::filesystem::path dir = std::filesystem::path(VSS_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const auto value = parse_json(bytes.str());
    // Files the reader refuses have nothing to write and are skipped.
    if (!value) continue;
    const std::string written = to_compact_json(*value);
    const auto back = parse_json(written);
    ASSERT_TRUE(back.has_value()) << entry.path().filename() << ": " << written;
    EXPECT_EQ(*back, *value) << entry.path().filename() << ": " << written;
    // A second pass must reproduce the text byte for byte, so the output is stable after one
    // write.
    EXPECT_EQ(to_compact_json(*back), written) << entry.path().filename();
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace vss::json
