#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/output.hpp"
#include "run_program.hpp"
#include "setup_core/json/writer.hpp"

namespace vss::cli {
namespace {

using testing_support::run_program;
using Args = std::vector<std::string>;

std::string refused_line(const std::string& word) {
  return R"({"state":"refused","rejected":true,"reason":"provider_unavailable","detail":")" + word +
         R"( is not available in this build"})" + "\n";
}

// A refusal is a normal protocol answer: one JSON line on standard output,
// status 0, nothing on standard error.
TEST(ProtocolOutput, RefusalsAreOneJsonLineWithStatusZero) {
  struct Case {
    Args args;
    std::string word;
  };
  const Case cases[] = {
      {{"status", "--target", "/t", "--json"}, "status"},
      {{"status", "--json", "--target", "/t", "--target-scope", "project", "--"}, "status"},
      {{"recover-operation", "--target", "/t", "--json"}, "recover-operation"},
      {{"launch", "--target", "/t", "--json", "--prefix", "/p", "--", "--help", "x"}, "launch"},
      {{"apply-operation", "--target", "/t", "--json", "--plan", "/p", "--plan-digest", "d",
        "--provider-release-digest", "r", "--software-artifact", "/a", "--software-artifact", "/b"},
       "apply-operation"},
  };
  for (const Case& c : cases) {
    auto run = run_program(c.args);
    EXPECT_EQ(run.status, 0) << c.word;
    EXPECT_EQ(run.out, refused_line(c.word));
    EXPECT_EQ(run.err, "") << c.word;
  }
}

TEST(ProtocolOutput, StatusBelongsToTheProtocolWhenJsonStandsAnywhere) {
  // With "--json" only after the bare "--", the line is still the protocol's,
  // and then refused for its trailing arguments.
  auto trailing = run_program({"status", "--target", "/t", "--", "--json"});
  EXPECT_EQ(trailing.status, 1);
  EXPECT_EQ(trailing.out, "");
  EXPECT_EQ(trailing.err,
            "vexlor-setup-system: provider_unavailable: status takes no arguments after --; only launch forwards "
            "them to the product it starts\n");

  auto maintenance = run_program({"status", "--target", "/t"});
  EXPECT_EQ(maintenance.status, 1);
  EXPECT_EQ(maintenance.err, "vexlor-setup-system: provider_unavailable: status is not available in this build\n");
}

TEST(RefusalReply, MembersInOrderWithTheDetailEscaped) {
  const ProviderError stale = ProviderError::refusal(ProviderErrorCode::stale, "plan \"p\"\\x\nmoved");
  EXPECT_EQ(json::to_compact_json(refusal_reply(stale)),
            R"({"state":"refused","rejected":true,"reason":"stale","detail":"plan \"p\"\\x\nmoved"})");
  const ProviderError digest = ProviderError::refusal(ProviderErrorCode::digest_mismatch, "");
  EXPECT_EQ(json::to_compact_json(refusal_reply(digest)),
            R"({"state":"refused","rejected":true,"reason":"digest_mismatch","detail":""})");
}

// Which stream each outcome of the protocol executor reaches, and with what
// status: only a declaration error leaves standard output empty.
TEST(ProtocolOutput, EachOutcomeReachesItsStreamWithItsStatus) {
  json::Object object;
  object.append_unique("b", json::Value::unsigned_integer(1));
  object.append_unique("a", json::Value("x y"));
  struct Case {
    const char* name;
    ProviderResult<json::Value> outcome;
    Answer expected;
  };
  const Case cases[] = {
      {"reply", json::Value(std::move(object)), {1, "{\"b\":1,\"a\":\"x y\"}\n", 0}},
      {"refusal", std::unexpected(ProviderError::refusal(ProviderErrorCode::stale, "moved")),
       {1, R"({"state":"refused","rejected":true,"reason":"stale","detail":"moved"})" "\n", 0}},
      {"declaration error", std::unexpected(ProviderError::declaration("profile digest cannot be computed")),
       {2, "vexlor-setup-system: provider declaration is invalid: profile digest cannot be computed\n", 1}},
  };
  for (const Case& c : cases) {
    const Answer answer = protocol_answer("vexlor-setup-system", c.outcome);
    EXPECT_EQ(answer.stream, c.expected.stream) << c.name;
    EXPECT_EQ(answer.text, c.expected.text) << c.name;
    EXPECT_EQ(answer.status, c.expected.status) << c.name;
  }
}

}  // namespace
}  // namespace vss::cli
