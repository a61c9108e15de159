/*
 * Checks the text forms of protocol commands, operation kinds and target scopes against their
 * numeric values. For each word the tests parse it, compare the enum's underlying value, and
 * display it back to the same word. Near-miss spellings, case changes, padding and an embedded NUL
 * must fail to parse, while target scope falls back to none instead of failing.
 */
#include "provider_v3/argv/vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss {
namespace {

TEST(Vocabulary, CommandWordsRoundTripWithTheirBytes) {
  const std::pair<std::string_view, int> cases[] = {
      {"provider-info", 0}, {"validate-bundle", 1}, {"plan-operation", 2}, {"apply-operation", 3},
      {"recover-operation", 4}, {"status", 5}, {"launch", 6},
  };
  for (const auto& [word, value] : cases) {
    auto parsed = parse_protocol_command(word);
    ASSERT_TRUE(parsed.has_value()) << word;
    EXPECT_EQ(static_cast<int>(*parsed), value) << word;
    EXPECT_EQ(display_provider_command(*parsed), word);
  }
  // Matching the list size to the case count means an added command word without a case here fails
  // the test.
  EXPECT_EQ(provider_command_words().size(), std::size(cases));
}

TEST(Vocabulary, OperationNamesRoundTripWithTheirBytes) {
  const std::pair<std::string_view, int> cases[] = {
      {"install", 0}, {"replace", 1}, {"backup", 2}, {"restore", 3}, {"remove", 4}, {"reset", 5},
      {"software_install", 6}, {"software_update", 7}, {"software_remove", 8}, {"launch", 9},
      {"patch_instruction_region", 10}, {"detach_instruction_region", 11},
  };
  for (const auto& [name, value] : cases) {
    auto parsed = parse_operation_kind(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(static_cast<int>(*parsed), value) << name;
    EXPECT_EQ(display_operation_kind(*parsed), name);
  }
  EXPECT_EQ(operation_kind_names().size(), std::size(cases));
}

TEST(Vocabulary, NearMissesAreNotWords) {
  // Covers case changes, surrounding spaces, underscore for hyphen and the empty word.
  for (std::string_view word : {"Status", "STATUS", " status", "status ", "provider_info", ""}) {
    EXPECT_FALSE(parse_protocol_command(word).has_value()) << word;
  }
  for (std::string_view name : {"Install", "software-install", "install ", "", "patch-instruction-region"}) {
    EXPECT_FALSE(parse_operation_kind(name).has_value()) << name;
  }
  // The view's length of 7 includes the trailing NUL, so matching by prefix or as a C string would
  // wrongly accept it.
  EXPECT_FALSE(parse_protocol_command(std::string_view("status\0", 7)).has_value());
}

TEST(Vocabulary, TargetScopeNeverFails) {
  EXPECT_EQ(parse_target_scope("project"), TargetScope::project);
  EXPECT_EQ(parse_target_scope("user_root"), TargetScope::user_root);
  for (std::string_view word : {"", "Project", "user-root", "global", "none"})
    EXPECT_EQ(parse_target_scope(word), TargetScope::none) << word;
  EXPECT_EQ(display_target_scope(TargetScope::project), "project");
  EXPECT_EQ(display_target_scope(TargetScope::user_root), "user_root");
  // none's value is pinned at 2, after the two parsed scopes.
  EXPECT_EQ(static_cast<int>(TargetScope::none), 2);
  // Each enum must fit in one byte, the form the round-trip tests compare.
  static_assert(sizeof(TargetScope) == 1 && sizeof(OperationKind) == 1 && sizeof(ProviderCommand) == 1);
}

}  // namespace
}  // namespace vss
