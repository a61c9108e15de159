#include "setup_core/json/value.hpp"

#include <gtest/gtest.h>

namespace vss::json {
namespace {

TEST(JsonValue, NumberFormsStayDistinct) {
  EXPECT_EQ(Value::integer(5).type(), Value::Type::unsigned_integer);
  EXPECT_EQ(Value::integer(-5).type(), Value::Type::negative_integer);
  EXPECT_EQ(Value::floating(5.0).type(), Value::Type::floating);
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
  EXPECT_FALSE(o.erase("b"));
}

}  // namespace
}  // namespace vss::json
