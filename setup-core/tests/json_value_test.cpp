/*
 * Checks that Value keeps its three number kinds apart, and that Object stays an ordered list with
 * one member per key. insert replaces a value in place or appends, erase shifts the members after
 * it, and find stays correct after keys are renamed directly through members(), after erasures,
 * and in a copy.
 */
#include "setup_core/json/value.hpp"

#include <gtest/gtest.h>

namespace vss::json {
namespace {

TEST(JsonValue, NumberFormsStayDistinct) {
  EXPECT_EQ(Value::integer(5).type(), Value::Type::unsigned_integer);
  EXPECT_EQ(Value::integer(-5).type(), Value::Type::negative_integer);
  EXPECT_EQ(Value::floating(5.0).type(), Value::Type::floating);
  // Equality compares the kind as well as the number, so integer 1 differs from floating 1.0.
  EXPECT_NE(Value::integer(1), Value::floating(1.0));
}

TEST(JsonObject, InsertReplacesInPlaceAndKeepsOrder) {
  Object o;
  o.insert("b", Value::integer(1));
  o.insert("a", Value::integer(2));
  o.insert("b", Value("x"));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].key, "b");
  EXPECT_EQ(o.members()[0].value, Value("x"));
  EXPECT_EQ(o.members()[1].key, "a");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.contains("b"));
  // Erasing an absent key reports false instead of failing.
  EXPECT_FALSE(o.erase("b"));
}

TEST(JsonObject, LargeObjectLookupsFollowEveryChange) {
  Object o;
  for (int i = 0; i < 200; ++i) o.insert("k" + std::to_string(i), Value::integer(i));
  o.insert("k7", Value("seven"));
  ASSERT_EQ(o.size(), 200u);
  EXPECT_EQ(o.members()[7].value, Value("seven"));

  // A key renamed through the mutable member list is found under its new
  // name only, by const and mutable look-ups alike.
  o.members()[3].key = "renamed";
  const Object& view = o;
  EXPECT_EQ(view.find("k3"), nullptr);
  EXPECT_EQ(*view.find("renamed"), Value::integer(3));
  EXPECT_EQ(*o.find("renamed"), Value::integer(3));
  o.insert("k3", Value::integer(-3));
  // k3 no longer exists after the rename, so inserting it appends a new member and the size grows
  // to 201.
  EXPECT_EQ(o.size(), 201u);
  EXPECT_EQ(o.members().back().key, "k3");

  // Erasing shifts positions; every later member stays reachable.
  EXPECT_TRUE(o.erase("k0"));
  EXPECT_EQ(view.find("k0"), nullptr);
  for (int i = 1; i < 200; ++i) {
    // Index 3 was renamed and index 7 holds "seven", so these two keys are skipped.
    if (i == 3 || i == 7) continue;
    const Value* found = view.find("k" + std::to_string(i));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(*found, Value::integer(i));
  }
  Object copy = o;
  EXPECT_EQ(copy, o);
  // The copy answers lookups from its own members after the erase and rename made on the original.
  EXPECT_EQ(*copy.find("k199"), Value::integer(199));
}

}  // namespace
}  // namespace vss::json
