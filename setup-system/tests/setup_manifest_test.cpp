/*
 * Tests for parse_setup_manifest. It accepts an object form with named members, where omitted
 * optional members come back empty and unknown ones are ignored, and a positional array of three
 * to eight values. Anything that breaks these rules is refused. Component references likewise come
 * either as objects or as arrays of four values.
 */
#include "setup_system/catalog/setup_manifest.hpp"

#include <gtest/gtest.h>

namespace vss::catalog {
namespace {

// One component reference in object form, placed inside both manifest forms below.
constexpr std::string_view kRef =
    R"({"stable_id":"component_A","version":"1.3","passport_digest":"sha256:p","adaptation_id":"adaptation_a"})";

TEST(SetupManifest, ReadsTheObjectFormWithDefaultsAndAllMembers) {
  // Only schema_version, id and description are needed, and member order does not matter.
  auto minimal = parse_setup_manifest(R"({"description":"d","id":"x","schema_version":1})");
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_EQ(minimal->schema_version, 1u);
  EXPECT_EQ(minimal->id, "x");
  EXPECT_EQ(minimal->description, "d");
  EXPECT_TRUE(minimal->sources.empty());
  EXPECT_FALSE(minimal->setup_stable_id);
  EXPECT_TRUE(minimal->component_refs.empty());

  // The refs mix an object with a four-value array. The unknown "extra" member is ignored even
  // with nested arrays, and a null setup_version reads as empty.
  auto full = parse_setup_manifest(std::string(R"({"schema_version":1,"id":"x","description":"d",)") +
                                   R"("sources":["a","b"],"setup_stable_id":"setup_S","setup_version":null,)" +
                                   R"("setup_passport_digest":"sha256:q","component_refs":[)" + std::string(kRef) +
                                   R"(,["component_B","1.6","sha256:r","adaptation_b"]],"extra":{"deep":[[1]]}})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->sources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->setup_stable_id, "setup_S");
  EXPECT_FALSE(full->setup_version);
  EXPECT_EQ(full->setup_passport_digest, "sha256:q");
  ASSERT_EQ(full->component_refs.size(), 2u);
  EXPECT_EQ(full->component_refs[0].adaptation_id, "adaptation_a");
  EXPECT_EQ(full->component_refs[1].stable_id, "component_B");
  EXPECT_EQ(full->component_refs[1].version, "1.6");
}

TEST(SetupManifest, ReadsThePositionalForm) {
  // Three values are the minimum: schema version, id and description.
  auto three = parse_setup_manifest(R"([1,"x","d"])");
  ASSERT_TRUE(three) << three.error().display();
  EXPECT_EQ(three->id, "x");
  // With all eight values, the sixth is setup_version and the eighth the refs. Whitespace and a
  // newline after the array are allowed.
  auto eight = parse_setup_manifest(R"([1,"x","d",["s"],"setup_S","1.5",null,[)" + std::string(kRef) + "]]  \n");
  ASSERT_TRUE(eight) << eight.error().display();
  EXPECT_EQ(eight->setup_version, "1.5");
  ASSERT_EQ(eight->component_refs.size(), 1u);
  EXPECT_EQ(eight->component_refs[0].version, "1.3");
}

TEST(SetupManifest, RefusesWhatBreaksTheRules) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"missing description", R"({"schema_version":1,"id":"x"})"},
      {"member twice", R"({"schema_version":1,"id":"x","id":"x","description":"d"})"},
      {"schema as text", R"({"schema_version":"1","id":"x","description":"d"})"},
      {"schema beyond u32", R"({"schema_version":4294967296,"id":"x","description":"d"})"},
      {"id as number", R"({"schema_version":1,"id":7,"description":"d"})"},
      {"sources not texts", R"({"schema_version":1,"id":"x","description":"d","sources":[1]})"},
      {"text after the value", R"({"schema_version":1,"id":"x","description":"d"} x)"},
      {"two values", R"({"schema_version":1,"id":"x","description":"d"}{})"},
      {"two values short", R"([1,"x"])"},
      {"nine values", R"([1,"x","d",[],null,null,null,[],0])"},
      {"ref missing member", R"({"schema_version":1,"id":"x","description":"d","component_refs":[{"stable_id":"a","version":"1","passport_digest":"p"}]})"},
      {"ref five values", R"({"schema_version":1,"id":"x","description":"d","component_refs":[["a","1","p","q","r"]]})"},
      {"ref version null", R"({"schema_version":1,"id":"x","description":"d","component_refs":[["a",null,"p","q"]]})"},
      {"not a record", R"("setup")"},
      {"empty", ""},
  };
  // Every case must fail to parse; the name tells which rule the text breaks.
  for (const auto& c : cases) EXPECT_FALSE(parse_setup_manifest(c.text)) << c.name;
}

}  // namespace
}  // namespace vss::catalog
