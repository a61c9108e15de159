/*
 * Tests the JSON Cursor and read_record through the Outer and Inner records. Each reader passes
 * read_record a record name and a Field table, plus a callback that gets the index of each member
 * found and reads its value from the same cursor. A record is read from an object, with members in
 * any order, or from an array in table order. At top level, read_outer then calls cursor.finish to
 * reject trailing text. The tests pin the exact error texts with line and column, the nesting
 * limit, the refusal of unknown members and the message helpers.
 */
#include "setup_core/json/cursor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vss::json {
namespace {

// A small record family with every presence rule: Outer holds a required
// u32 and text, a defaulted list, an optional nested record, a defaulted
// unit variant and an optional value of any JSON type.
struct Inner {
  std::uint64_t size = 0;
  std::string owner;
};

struct Outer {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  // Kept when the member is absent.
  std::string base = "target";
  // Left empty when "extra" is null.
  std::optional<Value> extra;
};

// Each entry gives a member name and whether it is required; its index in the table is the number
// the callback gets, and the table order is the positional order.
constexpr Field inner_fields[] = {{"size", true}, {"owner", false}};
constexpr Field outer_fields[] = {{"id", true},    {"name", true},  {"tags", false},
                                  {"inner", false}, {"base", false}, {"extra", false}};
// The allowed names, used to build the unknown-variant message.
constexpr std::string_view base_names[] = {"target", "parent"};

ReadResult<Inner> read_inner(Cursor& cursor) {
  Inner inner;
  // The record name appears in errors such as "expected struct Inner with 2 elements".
  auto read = read_record(cursor, {"struct Inner", inner_fields}, [&](std::size_t field) -> ReadStatus {
    if (field == 0) {
      auto size = cursor.read_u64();
      if (!size) return std::unexpected(size.error());
      inner.size = *size;
      return {};
    }
    auto owner = cursor.read_string();
    if (!owner) return std::unexpected(owner.error());
    inner.owner = std::move(*owner);
    return {};
  });
  // No finish here: the inner record is read in the middle of the outer text.
  if (!read) return std::unexpected(read.error());
  return inner;
}

ReadResult<Outer> read_outer(std::string_view text) {
  Cursor cursor(text);
  Outer outer;
  auto read = read_record(cursor, {"struct Outer", outer_fields}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: {
        auto id = cursor.read_u32();
        if (!id) return std::unexpected(id.error());
        outer.id = *id;
        return {};
      }
      case 1: {
        auto name = cursor.read_string();
        if (!name) return std::unexpected(name.error());
        outer.name = std::move(*name);
        return {};
      }
      case 2: {
        auto tags = read_string_list(cursor);
        if (!tags) return std::unexpected(tags.error());
        outer.tags = std::move(*tags);
        return {};
      }
      case 3: {
        // take_null reads a null and reports true, leaving inner unset; otherwise the cursor is
        // still before the value and the nested record is read.
        auto null = cursor.take_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        auto inner = read_inner(cursor);
        if (!inner) return std::unexpected(inner.error());
        outer.inner = std::move(*inner);
        return {};
      }
      case 4: {
        // Takes either a string or a map with a single key whose value must be null; "string or
        // map" is the text used in type errors.
        auto base = read_variant_name(cursor, "string or map");
        if (!base) return std::unexpected(base.error());
        // cursor.fail attaches the current line and column to the message.
        if (*base != "target" && *base != "parent") return std::unexpected(cursor.fail(unknown_variant(*base, base_names)));
        outer.base = std::move(*base);
        return {};
      }
      // Index 5, "extra": any JSON value, with null meaning none.
      default: {
        auto value = cursor.read_value();
        if (!value) return std::unexpected(value.error());
        if (!value->is_null()) outer.extra = std::move(*value);
        return {};
      }
    }
  });
  // Checked only after the record succeeded, so the record's own error wins over trailing text.
  if (read) read = cursor.finish();
  if (!read) return std::unexpected(read.error());
  return outer;
}

// For example, nest(2) gives "[[1]]".
std::string nest(std::size_t levels, std::string_view core = "1") {
  return std::string(levels, '[') + std::string(core) + std::string(levels, ']');
}

TEST(JsonCursor, RecordReadsEveryForm) {
  // Members come in any order, "unlisted" is skipped, and both integers are at their type's
  // maximum.
  const auto full = read_outer(
      R"({"extra":{"k":[1]},"base":{"parent":null},"inner":{"owner":"me","size":18446744073709551615},)"
      R"("tags":["a","b"],"unlisted":[{"x":[[]]}],"name":"n","id":4294967295})");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->id, 4294967295u);
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(full->inner.has_value());
  EXPECT_EQ(full->inner->size, 18446744073709551615u);
  EXPECT_EQ(full->inner->owner, "me");
  EXPECT_EQ(full->base, "parent");
  ASSERT_TRUE(full->extra.has_value());
  EXPECT_EQ(full->extra->get("k")->as_array().size(), 1u);

  // Absent members take their defaults; null means none for optional ones.
  const auto minimal = read_outer(R"({"id":0,"name":"","inner":null})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().display();
  EXPECT_TRUE(minimal->tags.empty());
  EXPECT_FALSE(minimal->inner.has_value());
  EXPECT_EQ(minimal->base, "target");

  // The positional form may stop after the last required member.
  const auto positional = read_outer(R"([7,"p",["t"],[5],"parent"])");
  ASSERT_TRUE(positional.has_value()) << positional.error().display();
  EXPECT_EQ(positional->id, 7u);
  EXPECT_EQ(positional->tags, (std::vector<std::string>{"t"}));
  ASSERT_TRUE(positional->inner.has_value());
  EXPECT_EQ(positional->inner->size, 5u);
  EXPECT_EQ(positional->base, "parent");
}

TEST(JsonCursor, RecordFaults) {
  struct Case {
    std::string input;
    std::string display;
  };
  // A column is the last character read when the error was found: "-5" fails at 2, and a duplicate
  // key is caught at its colon, before its value. Floats are shown in full decimal with ".0" where
  // needed, so 1e2 reads 100.0 and -0 reads -0.0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
      {R"("x")", R"(invalid type: string "x", expected struct Outer at line 1 column 3)"},
      {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected struct Outer at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct Outer at line 1 column 4"},
      {"null", "invalid type: null, expected struct Outer at line 1 column 4"},
      {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
      {R"({"id":1})", "missing field `name` at line 1 column 8"},
      {R"({"id":1,"id":2,"name":"a"})", "duplicate field `id` at line 1 column 13"},
      {R"({"id":1,"name":"a","name":"a"})", "duplicate field `name` at line 1 column 26"},
      {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"id":4294967296,"name":"a"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {R"({"id":1.0,"name":"a"})", "invalid type: floating point `1.0`, expected u32 at line 1 column 9"},
      {R"({"id":1e2,"name":"a"})", "invalid type: floating point `100.0`, expected u32 at line 1 column 9"},
      {R"({"id":-0,"name":"a"})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 8"},
      {R"({"id":1.5e-7,"name":"a"})", "invalid type: floating point `0.00000015`, expected u32 at line 1 column 12"},
      {R"({"id":"1","name":"a"})", R"(invalid type: string "1", expected u32 at line 1 column 9)"},
      {R"({"id":[1],"name":"a"})", "invalid type: sequence, expected u32 at line 1 column 7"},
      {R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"id":1,"name":{}})", "invalid type: map, expected a string at line 1 column 16"},
      {R"({"id":"a\"b\n\u0001"})", R"(invalid type: string "a\"b\n\u{1}", expected u32 at line 1 column 20)"},
      // A found string is shown in the system's one quoted form: combining
      // marks and format characters are escaped, printable letters are not.
      {R"({"id":"e\u0301\u200b\u00e9"})", "invalid type: string \"e\\u{301}\\u{200b}\xc3\xa9\", expected u32 at line 1 column 27"},
      {R"({"id":1,"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"id":1,"name":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"id":1,"name":"a","inner":{}})", "missing field `size` at line 1 column 29"},
      {R"({"id":1,"name":"a","inner":{"size":true}})", "invalid type: boolean `true`, expected u64 at line 1 column 39"},
      {R"({"id":1,"name":"a","inner":[]})", "invalid length 0, expected struct Inner with 2 elements at line 1 column 29"},
      {R"({"id":1,"name":"a","inner":[1,"o",2]})", "trailing characters at line 1 column 35"},
      {R"([1])", "invalid length 1, expected struct Outer with 6 elements at line 1 column 3"},
      {R"([1,"a",[],null,"target",null,2])", "trailing characters at line 1 column 30"},
      {R"({"id":1,"name":"a",})", "trailing comma at line 1 column 20"},
      {R"({"id":1,"name":"a"} x)", "trailing characters at line 1 column 21"},
      {R"({"id":1,"name":"a"}, )", "trailing characters at line 1 column 20"},
      {R"({"id":1,"name":"a")", "EOF while parsing an object at line 1 column 18"},
      {R"({"id":1,"name":"a","base":"other"})", "unknown variant `other`, expected `target` or `parent` at line 1 column 33"},
      {R"({"id":1,"name":"a","base":{}})", "invalid value: map, expected map with a single key at line 1 column 28"},
      {R"({"id":1,"name":"a","base":{"target":null,"parent":null}})",
       "invalid value: map, expected map with a single key at line 1 column 50"},
      {R"({"id":1,"name":"a","base":{"target":1}})", "invalid type: integer `1`, expected unit at line 1 column 37"},
      {R"({"id":1,"name":"a","base":5})", "invalid type: integer `5`, expected string or map at line 1 column 27"},
      {R"({"id":1,"name":"a","base":null})", "invalid type: null, expected string or map at line 1 column 30"},
  };
  for (const Case& c : cases) {
    const auto read = read_outer(c.input);
    ASSERT_FALSE(read.has_value()) << "accepted: " << c.input;
    EXPECT_EQ(read.error().display(), c.display) << "input: " << c.input;
  }
}

TEST(JsonCursor, NestingCountsOnlyBuiltValues) {
  // The record's own object is level 1, so a value held in "extra" may open
  // 126 more levels.
  const std::string prefix = R"({"id":1,"name":"a","extra":)";
  // The 126 arrays plus the record's own object make 127 levels, which is allowed.
  EXPECT_TRUE(read_outer(prefix + nest(126) + "}").has_value());
  const auto deep = read_outer(prefix + nest(127) + "}");
  ASSERT_FALSE(deep.has_value());
  // The column prefix.size() + 127 is the bracket that opens level 128.
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
  // A member that is passed over is only checked, at any depth.
  EXPECT_TRUE(read_outer(R"({"id":1,"name":"a","skip":)" + nest(100000) + "}").has_value());
  const auto broken = read_outer(R"({"id":1,"name":"a","skip":)" + std::string(50000, '[') + "}");
  ASSERT_FALSE(broken.has_value());
  // An unclosed array is still caught while the member is skipped.
  EXPECT_EQ(broken.error().text, "expected value");
}

TEST(JsonCursor, UnknownMembersRefusedWhenAsked) {
  // The third member of the record description asks for unknown members to be refused.
  static constexpr Field fields[] = {{"a", true}, {"b", true}};
  const auto read = [](std::string_view text) {
    Cursor cursor(text);
    // Each found member is only skipped.
    return read_record(cursor, {"struct Pair", fields, true}, [&](std::size_t) { return cursor.skip_value(); });
  };
  EXPECT_TRUE(read(R"({"b":[],"a":{}})").has_value());
  const auto unknown = read(R"({"a":1,"z":2,"b":3})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "unknown field `z`, expected `a` or `b` at line 1 column 11");
  const auto exact = read(R"([1,2,3])");
  ASSERT_FALSE(exact.has_value());
  // In the array form an extra element is trailing text, not an unknown member.
  EXPECT_EQ(exact.error().display(), "trailing characters at line 1 column 6");
}

TEST(JsonCursor, MessageTexts) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  // One name reads "expected `a`", two read "`a` or `b`" (as in the unknown-field case above), and
  // three or more read "one of".
  EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(invalid_length(3, "an array of length 3"), "invalid length 3, expected an array of length 3");
  // Large floats are written out in full, not in exponent form.
  EXPECT_EQ(describe_unexpected(Value::floating(1e21)), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe_unexpected(Value::floating(0.5)), "floating point `0.5`");
  EXPECT_EQ(describe_unexpected(Value::array()), "sequence");
}

TEST(JsonCursor, HeaderExample) {
  static constexpr Field fields[] = {{"name", true}, {"size", true}};
  // The shortest full reader: read_record, one branch per field index, then finish.
  const auto read_entry = [](std::string_view bytes) -> ReadStatus {
    Cursor cursor(bytes);
    std::string name;
    std::uint64_t size = 0;
    auto read = read_record(cursor, {"struct Entry", fields}, [&](std::size_t field) -> ReadStatus {
      if (field == 0) {
        auto text = cursor.read_string();
        if (!text) return std::unexpected(text.error());
        name = std::move(*text);
      } else {
        auto number = cursor.read_u64();
        if (!number) return std::unexpected(number.error());
        size = *number;
      }
      return {};
    });
    if (read) read = cursor.finish();
    return read;
  };
  EXPECT_TRUE(read_entry(R"({"name":"a","size":1})").has_value());
  EXPECT_TRUE(read_entry(R"(["a",1])").has_value());
  EXPECT_TRUE(read_entry(R"({"size":1,"name":"a","other":[[{}]]})").has_value());
  EXPECT_EQ(read_entry(R"({"name":"a"})").error().display(), "missing field `size` at line 1 column 12");
  EXPECT_EQ(read_entry(R"({"name":"a","name":"b","size":1})").error().text, "duplicate field `name`");
  EXPECT_EQ(read_entry(R"("x")").error().text, R"(invalid type: string "x", expected struct Entry)");
}

}  // namespace
}  // namespace vss::json
