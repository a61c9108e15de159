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
      {{"plan-operation", "--target", "/t", "--json", "--operation", "launch", "--provider-release-digest", "r",
        "--operation-id", "o", "--expires-at", "e", "--prefix", "/"},
       "plan-operation"},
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

}  // namespace
}  // namespace vss::cli
