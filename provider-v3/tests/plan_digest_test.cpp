/*
 * Checks a plan artifact's digest three ways: against a Python reference script that receives the
 * digest tag and the artifact's compact JSON, through the reply that build_plan_reply makes from
 * an artifact, and by showing that an omitted key, a present one and a null one digest
 * differently. The artifacts come from the complete and minimal request fixtures, and each is
 * written to JSON with write_plan_artifact before its digest or reply is compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/writer.hpp"
#include "support/plan_fixtures.hpp"
#include "support/python_check.hpp"

namespace vss {
namespace {

using testing::keys_of;
using Keys = std::vector<std::string>;

TEST(PlanDigest, MatchesAnIndependentComputation) {
  PlanArtifact complete = build_plan_artifact(testing::complete_plan_request());
  // With recovery_mode set, the complete artifact carries an optional key that the minimal one
  // omits, so both shapes pass through the script.
  complete.recovery_mode = "forward";
  const PlanArtifact minimal = build_plan_artifact(testing::minimal_plan_request());
  for (const PlanArtifact* artifact : std::initializer_list<const PlanArtifact*>{&complete, &minimal}) {
    SCOPED_TRACE(artifact->operation);
    json::Value plan = write_plan_artifact(*artifact);
    // The script reads the tag, a newline, then the compact JSON, and must print the canonical
    // JSON and the digest, each followed by a newline, which the last expectation compares byte
    // for byte.
    auto answer = testing::run_python_check(
        "canonical_digest.py", std::string(plan_digest_tag) + "\n" + json::to_compact_json(plan));
    // An assertion, not an expectation: when the script fails, its output is shown and the
    // comparison below is skipped.
    ASSERT_EQ(answer.exit_status, 0) << answer.output;

    auto canonical = json::canonical_json(plan);
    ASSERT_TRUE(canonical.has_value());
    auto digest = digest_plan_artifact(*artifact);
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    EXPECT_EQ(answer.output, *canonical + "\n" + *digest + "\n");
  }
}

TEST(PlanDigest, ReplyCarriesBundleFieldsOnlyWithABundle) {
  PlanArtifact without = build_plan_artifact(testing::minimal_plan_request());
  // The digest and written plan are taken before the move, because build_plan_reply consumes the
  // artifact.
  auto expected_digest = digest_plan_artifact(without);
  ASSERT_TRUE(expected_digest.has_value());
  json::Value expected_plan = write_plan_artifact(without);
  auto reply = build_plan_reply(std::move(without));
  ASSERT_TRUE(reply.has_value());
  // Comparing vectors fixes the key order as well as the key set; with no bundle the five bundle
  // keys are left out, not written as null.
  EXPECT_EQ(keys_of(*reply), (Keys{"status", "plan_digest", "effects", "expected_target_digest", "plan"}));
  EXPECT_EQ(reply->get("status")->as_string(), "planned");
  EXPECT_EQ(reply->get("plan_digest")->as_string(), *expected_digest);
  EXPECT_EQ(*reply->get("plan"), expected_plan);

  PlanArtifact with = build_plan_artifact(testing::complete_plan_request());
  // Copied before the move for the same reason; the complete fixture is expected to carry a
  // bundle, as the dereference assumes.
  const PlanBundle bundle = *with.bundle;
  const std::string target_digest = with.expected_target_digest;
  reply = build_plan_reply(std::move(with));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(keys_of(*reply), (Keys{"status", "plan_digest", "effects", "expected_target_digest", "bundle_format",
                                   "bundle_digest", "artifact_digest", "bundle_size", "valid", "plan"}));
  EXPECT_EQ(reply->get("bundle_digest")->as_string(), bundle.bundle_digest);
  EXPECT_EQ(reply->get("bundle_size")->as_unsigned(), bundle.bundle_size);
  EXPECT_TRUE(reply->get("valid")->as_bool());
  EXPECT_EQ(reply->get("expected_target_digest")->as_string(), target_digest);
  // Both effects of the complete fixture reach the reply as an array of two.
  EXPECT_EQ(reply->get("effects")->as_array().size(), 2u);
}

// An omitted key and a null one are different plans.
TEST(PlanDigest, PresenceChangesTheDigest) {
  PlanArtifact artifact = build_plan_artifact(testing::minimal_plan_request());
  auto omitted = digest_plan_artifact(artifact);
  artifact.recovery_mode = "forward";
  auto present = digest_plan_artifact(artifact);
  ASSERT_TRUE(omitted.has_value() && present.has_value());
  EXPECT_NE(*omitted, *present);

  // A fresh minimal artifact, so recovery_mode is omitted again; the null is inserted into the
  // written JSON and digested with the same tag, so it is compared against the omitted form's
  // digest.
  json::Value plan = write_plan_artifact(build_plan_artifact(testing::minimal_plan_request()));
  plan.as_object().insert("recovery_mode", json::Value(nullptr));
  auto with_null = digest_tagged_json(plan_digest_tag, plan);
  ASSERT_TRUE(with_null.has_value());
  EXPECT_NE(*with_null, *omitted);
}

}  // namespace
}  // namespace vss
