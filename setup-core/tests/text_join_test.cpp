/*
 * Checks that join_with_comma keeps input order, puts ", " between items, gives an empty string
 * for no items, and keeps empty items as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_core/text/join.hpp"

namespace vss {
namespace {

TEST(JoinWithComma, JoinsInOrderWithCommaAndSpace) {
  const struct {
    std::vector<std::string> texts;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{"only"}, "only"},
      {{"slot-000000000002", "slot-000000000001"}, "slot-000000000002, slot-000000000001"},
      {{"", "b", ""}, ", b, "},
  };
  for (const auto& c : cases) EXPECT_EQ(text::join_with_comma(c.texts), c.joined) << c.joined;
}

}  // namespace
}  // namespace vss
