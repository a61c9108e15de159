/*
 * Tests next_provider_state, which builds the ProviderState an apply records, and
 * record_provider_state, which writes that state to KELVO-VEXLOR-PROVIDER.json in the target
 * directory. The inputs are the provider descriptor, the target directory, the plan JSON, the plan
 * digest, the scope, the precondition and new identity digests, and the Applied facts.
 * expected_state supplies the members every apply shares, and each case layers on what its Applied
 * adds. A state already on disk is read back to chain previous_verified_identity. Refusals cover
 * malformed plans, written paths outside the owned namespaces, and an unparseable earlier state
 * file.
 */
#include "harness_runtime/config/next_provider_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "provider_v3/info/projection_profile.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "support/scratch.hpp"

namespace vss {
namespace {

// Each digest uses a different fill character, so a swapped argument shows up as a mismatch.
const std::string kPrecondition = "sha256:" + std::string(64, 'a');
const std::string kNewDigest = "sha256:" + std::string(64, 'b');
const std::string kPlanDigest = "sha256:" + std::string(64, 'c');
const std::string kRelease = "sha256:" + std::string(64, 'd');
const std::string kOperationId = "operation_0123456789abcdef01234567";

// This plan holds only the two members these tests show being read: the release digest and
// operation_id.
json::Value plan_object() {
  json::Object plan;
  plan.insert("provider_release_digest", json::Value(kRelease));
  plan.insert("operation_id", json::Value(kOperationId));
  return json::Value(std::move(plan));
}

std::string profile_digest(TargetScope scope) {
  // value() throws if the scope has no projection profile.
  return projection_profile_for_scope(provider_descriptor(), scope).value().digest;
}

// The state every apply records, before what the operation itself adds.
ProviderState expected_state(const std::string& target, TargetScope scope) {
  ProviderState state;
  state.provider_id = "vexlor-setup-system";
  state.provider_version = "0.0.94";
  state.provider_build_digest = compute_provider_build_digest(provider_descriptor()).value();
  state.provider_release_digest = kRelease;
  state.harness_id = "vexlor-code";
  state.canonical_target = target;
  state.target_identity_digest = kNewDigest;
  state.projection_profile_digest = profile_digest(scope);
  state.provider_plan_digest = kPlanDigest;
  state.operation_id = kOperationId;
  state.target_precondition_digest = kPrecondition;
  // A project target owns only VEXLOR.md. Other scopes own ten namespaces, and written paths must
  // fall inside them.
  state.native_ownership = scope == TargetScope::project
                               ? std::vector<std::string>{"VEXLOR.md"}
                               : std::vector<std::string>{"VEXLOR.md", "settings.json", "skills",        "agents",
                                                          "commands",  "rules",         "workflows",     "output-styles",
                                                          "routines",  "themes"};
  return state;
}

// Each case's expect lambda adds the members its Applied should produce, for example setup_id
// mapping to setup_stable_id.
TEST(NextProviderState, MembersForEachKindOfApply) {
  struct Case {
    std::string name;
    TargetScope scope;
    Applied applied;
    std::function<void(ProviderState&)> expect;
  };
  Applied bundle_install;
  bundle_install.setup_id = "kelvo.baseline";
  bundle_install.setup_version = "1.2.0";
  bundle_install.bundle_format = "zotrel-bundle/2";
  bundle_install.bundle_digest = "sha256:" + std::string(64, 'e');
  bundle_install.artifact_digest = "sha256:" + std::string(64, 'f');
  bundle_install.component_refs = {"kelvo.instructions", "kelvo.skills"};
  bundle_install.written_paths = {"VEXLOR.md", "settings.json", "skills/a/SKILL.md"};

  Applied project_install;
  project_install.bundle_format = "zotrel-bundle/2";
  project_install.written_paths = {"VEXLOR.md"};

  Applied backup;
  backup.setup_id = "baseline";
  backup.setup_definition_digest = "sha256:" + std::string(64, '1');
  backup.setup_version_passport_digest = "sha256:" + std::string(64, '2');
  backup.written_paths = {"settings.json"};

  // The lambdas capture bundle_install and backup by reference; both outlive the loop.
  const std::vector<Case> cases = {
      {"install from a bundle into a global target", TargetScope::none, bundle_install,
       [&](ProviderState& s) {
         s.setup_stable_id = "kelvo.baseline";
         s.setup_version = "1.2.0";
         s.bundle_format = "zotrel-bundle/2";
         s.bundle_digest = bundle_install.bundle_digest;
         s.artifact_digest = bundle_install.artifact_digest;
         s.component_refs = bundle_install.component_refs;
         s.written_paths = bundle_install.written_paths;
       }},
      {"install into a project target", TargetScope::project, project_install,
       [&](ProviderState& s) {
         s.bundle_format = "zotrel-bundle/2";
         s.written_paths = {"VEXLOR.md"};
       }},
      {"backup of a user_root target carries the setup facts", TargetScope::user_root, backup,
       [&](ProviderState& s) {
         s.setup_stable_id = "baseline";
         s.setup_definition_digest = backup.setup_definition_digest;
         s.setup_version_passport_digest = backup.setup_version_passport_digest;
         s.written_paths = {"settings.json"};
       }},
      {"remove records nothing written", TargetScope::none, Applied{}, [](ProviderState&) {}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const json::Value plan = plan_object();
    auto state = next_provider_state(provider_descriptor(), dir.path(), NextStateContext{plan, kPlanDigest, c.scope},
                                     kPrecondition, kNewDigest, c.applied);
    ASSERT_TRUE(state) << c.name << ": " << state.error().message;
    ProviderState expected = expected_state(dir.path(), c.scope);
    c.expect(expected);
    EXPECT_EQ(*state, expected) << c.name;
    // next_provider_state never fills backup_ref; record_provider_state supplies it.
    EXPECT_EQ(state->backup_ref, std::nullopt) << c.name;
  }
  // The project profile differs from the global one, while user_root shares the profile of none.
  EXPECT_NE(profile_digest(TargetScope::project), profile_digest(TargetScope::none));
  EXPECT_EQ(profile_digest(TargetScope::user_root), profile_digest(TargetScope::none));
}

TEST(NextProviderState, PreviousIdentityAndPlanMembers) {
  testing::TempDir dir;
  const std::string state_path = dir.path() + "/KELVO-VEXLOR-PROVIDER.json";
  ProviderState previous = expected_state(dir.path(), TargetScope::none);
  // A distinct identity and a drifted state make the chaining visible; the new state must still
  // come out clean.
  previous.target_identity_digest = "sha256:" + std::string(64, '9');
  previous.drift_state = DriftState::local_drift;

  struct Case {
    std::string name;
    std::function<void()> prepare;
    json::Value plan;
    std::optional<std::string> previous_identity;
    std::optional<std::string> release;
  };
  json::Object numeric_release;
  numeric_release.insert("provider_release_digest", json::Value::unsigned_integer(7));
  numeric_release.insert("operation_id", json::Value(kOperationId));
  json::Object no_release;
  no_release.insert("operation_id", json::Value(kOperationId));
  const std::vector<Case> cases = {
      {"no state before", [] {}, plan_object(), std::nullopt, kRelease},
      {"a current state before", [&] { ASSERT_TRUE(write_provider_state(previous, dir.path())); }, plan_object(),
       previous.target_identity_digest, kRelease},
      {"a state of another schema before",
       [&] { testing::write_file(state_path, R"({"state_schema":3,"target_identity_digest":"sha256:x"})"); },
       plan_object(), std::nullopt, kRelease},
      {"release digest as a number", [] {}, json::Value(numeric_release), std::nullopt, std::nullopt},
      {"no release digest", [] {}, json::Value(no_release), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ::unlink(state_path.c_str());
    c.prepare();
    auto state = next_provider_state(provider_descriptor(), dir.path(),
                                     NextStateContext{c.plan, kPlanDigest, TargetScope::none}, kPrecondition,
                                     kNewDigest, Applied{});
    ASSERT_TRUE(state) << c.name << ": " << state.error().message;
    EXPECT_EQ(state->previous_verified_identity, c.previous_identity) << c.name;
    EXPECT_EQ(state->provider_release_digest, c.release) << c.name;
    EXPECT_EQ(state->drift_state, DriftState::clean) << c.name;
  }
}

TEST(NextProviderState, Refusals) {
  testing::TempDir dir;
  json::Object without_id;
  without_id.insert("operation_id", json::Value::unsigned_integer(3));
  Applied outside;
  // "settings.json" is owned, so the refusal names the first path outside the owned namespaces,
  // "hooks/run.sh".
  outside.written_paths = {"settings.json", "hooks/run.sh"};
  Applied sibling;
  // "skills-old" begins with "skills" but is not inside it, so namespaces are matched by whole
  // components.
  sibling.written_paths = {"skills-old/a.md"};
  Applied escaping;
  escaping.written_paths = {"skills/../../etc/passwd"};
  Applied plain;
  plain.written_paths = {"settings.json"};

  struct Case {
    std::string name;
    json::Value plan;
    TargetScope scope;
    Applied applied;
    std::string message;
    ProviderErrorCode code;
  };
  // A non-string operation_id and a null plan give the same message. The climbing path is refused
  // with digest_mismatch, not as an unowned path.
  const std::vector<Case> cases = {
      {"operation id not a string", json::Value(without_id), TargetScope::none, Applied{},
       "the plan artifact has no operation_id", ProviderErrorCode::provider_unavailable},
      {"no plan object", json::Value(), TargetScope::none, Applied{}, "the plan artifact has no operation_id",
       ProviderErrorCode::provider_unavailable},
      {"a written path outside the owned namespaces", plan_object(), TargetScope::none, outside,
       "the provider state cannot record \"hooks/run.sh\", which is outside the surface vexlor-setup-system owns",
       ProviderErrorCode::unsupported_native_surface},
      {"a name that only begins like a namespace", plan_object(), TargetScope::none, sibling,
       "the provider state cannot record \"skills-old/a.md\", which is outside the surface vexlor-setup-system owns",
       ProviderErrorCode::unsupported_native_surface},
      {"a global namespace in a project target", plan_object(), TargetScope::project, plain,
       "the provider state cannot record \"settings.json\", which is outside the surface vexlor-setup-system owns",
       ProviderErrorCode::unsupported_native_surface},
      {"a path that climbs out", plan_object(), TargetScope::none, escaping,
       "invalid relative path in a durable record: \"skills/../../etc/passwd\"", ProviderErrorCode::digest_mismatch},
  };
  for (const Case& c : cases) {
    auto state = next_provider_state(provider_descriptor(), dir.path(), NextStateContext{c.plan, kPlanDigest, c.scope},
                                     kPrecondition, kNewDigest, c.applied);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().message, c.message) << c.name;
    EXPECT_EQ(state.error().code, c.code) << c.name;
  }

  // Unlike a state of another schema, a file that does not parse at all is refused.
  testing::write_file(dir / "KELVO-VEXLOR-PROVIDER.json", "[");
  auto unreadable = next_provider_state(provider_descriptor(), dir.path(),
                                        NextStateContext{plan_object(), kPlanDigest, TargetScope::none}, kPrecondition,
                                        kNewDigest, Applied{});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, dir / "KELVO-VEXLOR-PROVIDER.json" + " does not parse as JSON");
  EXPECT_EQ(unreadable.error().code, ProviderErrorCode::provider_unavailable);
}

// Builds the minimal install request that record_provider_state is given here.
ApplyRequest request_for(TargetScope scope) {
  ApplyRequest request;
  request.operation_id = kOperationId;
  request.plan_digest = kPlanDigest;
  request.expected_target_digest = kPrecondition;
  request.plan = plan_object();
  request.effect = WriteBundleEffect{};
  request.target_scope = scope;
  request.operation = OperationKind::install;
  return request;
}

TEST(RecordProviderState, WritesTheCanonicalFile) {
  testing::TempDir dir;
  Applied applied;
  applied.setup_id = "kelvo.baseline";
  applied.bundle_format = "zotrel-bundle/2";
  applied.component_refs = {"kelvo.skills"};
  applied.written_paths = {"VEXLOR.md", "skills/a/SKILL.md"};
  // check_backup_reference validates the slot name; the result is recorded as backup_ref.
  const BackupRef slot = check_backup_reference("slot-000000000004").value();
  ASSERT_TRUE(record_provider_state(dir.path(), request_for(TargetScope::user_root), kPrecondition, kNewDigest, slot,
                                    applied));

  const std::string build = compute_provider_build_digest(provider_descriptor()).value();
  // The file is canonical JSON: keys are sorted, there is no whitespace, and absent optional
  // members are written as null. user_root scope records the same profile digest as none, as the
  // earlier test shows.
  const std::string expected =
      R"({"artifact_digest":null,"backup_ref":"slot-000000000004","bundle_digest":null,)"
      R"("bundle_format":"zotrel-bundle/2","canonical_target":")" + dir.path() +
      R"(","component_refs":["kelvo.skills"],"drift_state":"clean","harness_id":"vexlor-code",)"
      R"("native_ownership":["VEXLOR.md","settings.json","skills","agents","commands","rules","workflows",)"
      R"("output-styles","routines","themes"],"operation_id":")" + kOperationId +
      R"(","previous_verified_identity":null,"projection_profile_digest":")" + profile_digest(TargetScope::none) +
      R"(","protocol_version":3,"provider_build_digest":")" + build +
      R"(","provider_id":"vexlor-setup-system","provider_plan_digest":")" + kPlanDigest +
      R"(","provider_release_digest":")" + kRelease +
      R"(","provider_version":"0.0.94","setup_definition_digest":null,"setup_stable_id":"kelvo.baseline",)"
      R"("setup_version":null,"setup_version_passport_digest":null,"state_schema":4,"target_identity_digest":")" +
      kNewDigest + R"(","target_precondition_digest":")" + kPrecondition +
      R"(","written_paths":["VEXLOR.md","skills/a/SKILL.md"]})";
  EXPECT_EQ(testing::read_file(dir / "KELVO-VEXLOR-PROVIDER.json"), expected);

  // The next apply reads it back and chains its identity.
  auto second = next_provider_state(provider_descriptor(), dir.path(),
                                    NextStateContext{plan_object(), kPlanDigest, TargetScope::user_root}, kNewDigest,
                                    kPrecondition, Applied{});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->previous_verified_identity, kNewDigest);
}

TEST(RecordProviderState, RefusalLeavesThePreviousFile) {
  testing::TempDir dir;
  const BackupRef slot = check_backup_reference("slot-000000000001").value();
  ASSERT_TRUE(record_provider_state(dir.path(), request_for(TargetScope::project), kPrecondition, kNewDigest, slot,
                                    Applied{}));
  const std::string before = testing::read_file(dir / "KELVO-VEXLOR-PROVIDER.json");
  EXPECT_NE(before.find(R"("native_ownership":["VEXLOR.md"])"), std::string::npos) << before;

  Applied outside;
  outside.written_paths = {"settings.json"};
  // settings.json is not owned in project scope, so recording fails and the earlier file must stay
  // byte for byte.
  auto refused = record_provider_state(dir.path(), request_for(TargetScope::project), kNewDigest, kPrecondition,
                                       check_backup_reference("slot-000000000002").value(), outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::read_file(dir / "KELVO-VEXLOR-PROVIDER.json"), before);
}

}  // namespace
}  // namespace vss
