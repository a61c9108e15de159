/*
 * Checks how refusals, replies and declaration errors become text and exit status. Runs of the
 * real program show that with --json anywhere before a bare "--" a refusal is one JSON line on
 * standard output with status 0, while without --json the same failure goes to standard error with
 * status 1. Direct calls check refusal_reply's member order and escaping, and which stream
 * protocol_answer picks for each executor outcome.
 */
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

// The detail is spliced in as given, so callers pass it already JSON-escaped, as the plan case's
// \" shows.
std::string refused_line(const std::string& detail) {
  return R"({"state":"refused","rejected":true,"reason":"provider_unavailable","detail":")" + detail + "\"}\n";
}

// A refusal is a normal protocol answer: one JSON line on standard output,
// status 0, nothing on standard error.
TEST(ProtocolOutput, RefusalsAreOneJsonLineWithStatusZero) {
  struct Case {
    Args args;
    std::string detail;
  };
  // Every case names a path that does not exist; the apply case repeats --software-artifact and
  // expects only the unreadable plan to be reported.
  const Case cases[] = {
      {{"status", "--target", "/no-such-target", "--json"},
       "target /no-such-target cannot be inspected: No such file or directory (os error 2)"},
      {{"status", "--json", "--target", "/no-such-target", "--target-scope", "project", "--"},
       "target /no-such-target cannot be inspected: No such file or directory (os error 2)"},
      {{"recover-operation", "--target", "/no-such-target", "--json"},
       "target /no-such-target cannot be inspected: No such file or directory (os error 2)"},
      {{"apply-operation", "--target", "/t", "--json", "--plan", "/no-such-plan", "--plan-digest", "d",
        "--provider-release-digest", "r", "--software-artifact", "/a", "--software-artifact", "/b"},
       R"(the approved plan at \"/no-such-plan\" cannot be read: No such file or directory (os error 2))"},
  };
  for (const Case& c : cases) {
    auto run = run_program(c.args);
    EXPECT_EQ(run.status, 0) << c.detail;
    EXPECT_EQ(run.out, refused_line(c.detail));
    EXPECT_EQ(run.err, "") << c.detail;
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

  // No --json anywhere: the same inspect failure that the first test gets as JSON comes out as the
  // program name, the reason and the detail on standard error, with status 1.
  auto maintenance = run_program({"status", "--target", "/no-such-target"});
  EXPECT_EQ(maintenance.status, 1);
  EXPECT_EQ(maintenance.out, "");
  EXPECT_EQ(maintenance.err,
            "vexlor-setup-system: provider_unavailable: target /no-such-target cannot be inspected: No such file or "
            "directory (os error 2)\n");
}

TEST(RefusalReply, MembersInOrderWithTheDetailEscaped) {
  const ProviderError stale = ProviderError::refusal(ProviderErrorCode::stale, "plan \"p\"\\x\nmoved");
  EXPECT_EQ(json::to_compact_json(refusal_reply(stale)),
            R"({"state":"refused","rejected":true,"reason":"stale","detail":"plan \"p\"\\x\nmoved"})");
  // An empty detail still yields a "detail" member holding an empty string.
  const ProviderError digest = ProviderError::refusal(ProviderErrorCode::digest_mismatch, "");
  EXPECT_EQ(json::to_compact_json(refusal_reply(digest)),
            R"({"state":"refused","rejected":true,"reason":"digest_mismatch","detail":""})");
}

// Which stream each outcome of the protocol executor reaches, and with what
// status: only a declaration error leaves standard output empty.
TEST(ProtocolOutput, EachOutcomeReachesItsStreamWithItsStatus) {
  // "b" is appended before "a" and the expected text keeps "b" first, so members are written in
  // insertion order, not sorted.
  json::Object object;
  object.append_unique("b", json::Value::unsigned_integer(1));
  object.append_unique("a", json::Value("x y"));
  struct Case {
    const char* name;
    ProviderResult<json::Value> outcome;
    Answer expected;
  };
  // Each expected Answer is stream, text, status: a reply and a refusal both go to stream 1 with
  // status 0, and the declaration error goes to stream 2 with status 1.
  const Case cases[] = {
      {"reply", json::Value(std::move(object)), {1, "{\"b\":1,\"a\":\"x y\"}\n", 0}},
      {"refusal", std::unexpected(ProviderError::refusal(ProviderErrorCode::stale, "moved")),
       {1, R"({"state":"refused","rejected":true,"reason":"stale","detail":"moved"})" "\n", 0}},
      {"declaration error", std::unexpected(ProviderError::declaration("profile digest cannot be computed")),
       {2, "vexlor-setup-system: provider declaration is invalid: profile digest cannot be computed\n", 1}},
  };
  for (const Case& c : cases) {
    // The name passed here opens the declaration error's text.
    const Answer answer = protocol_answer("vexlor-setup-system", c.outcome);
    EXPECT_EQ(answer.stream, c.expected.stream) << c.name;
    EXPECT_EQ(answer.text, c.expected.text) << c.name;
    EXPECT_EQ(answer.status, c.expected.status) << c.name;
  }
}

}  // namespace
}  // namespace vss::cli
