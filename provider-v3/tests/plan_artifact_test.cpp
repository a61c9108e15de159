/*
 * Tests how plan artifacts are written and read. build_plan_artifact turns a fixture PlanRequest
 * into a PlanArtifact, and both write_plan_artifact and encode_plan_artifact render it as JSON
 * with keys in a fixed order. Optional members are left out, written as null, or written, each by
 * its own rule. Compact-text goldens pin every value. read_native_capture_kind is checked for the
 * two base_root forms it accepts and for its exact error texts.
 */
#include "provider_v3/plan/plan_artifact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup_core/json/writer.hpp"
#include "support/plan_fixtures.hpp"

namespace vss {
namespace {

using testing::complete_plan_request;
using testing::keys_of;
using testing::minimal_plan_request;
using Keys = std::vector<std::string>;

// All thirty keys in written order. The minimal artifact writes eighteen of them in the same
// relative order.
const Keys all_plan_keys{
    "format", "protocol_version", "provider_id", "provider_version", "provider_build_digest",
    "provider_release_digest", "operation_id", "operation", "canonical_target",
    "expected_target_digest", "projection_profile_digest", "bundle", "backup_ref",
    "restore_target_digest", "native_capture", "recovery_mode", "permission_profile",
    "target_scope", "platform", "expires_at", "software_prefix", "expected_software_digest",
    "software_version", "software_artifacts", "end_state", "instruction_path", "instruction_text",
    "instruction_observed_digest", "instruction_observed_present", "effects",
};

TEST(PlanArtifact, MinimalArtifactWritesTheEighteenFixedKeys) {
  // The four nullable members are written as null, while the other optional members are left out
  // entirely.
  json::Value plan = write_plan_artifact(build_plan_artifact(minimal_plan_request()));
  EXPECT_EQ(keys_of(plan), (Keys{"format", "protocol_version", "provider_id", "provider_version",
                                 "provider_build_digest", "provider_release_digest", "operation_id",
                                 "operation", "canonical_target", "expected_target_digest",
                                 "projection_profile_digest", "bundle", "backup_ref",
                                 "restore_target_digest", "permission_profile", "platform",
                                 "expires_at", "effects"}));
  for (const char* key : {"bundle", "backup_ref", "restore_target_digest", "permission_profile"})
    EXPECT_TRUE(plan.get(key)->is_null()) << key;
  EXPECT_EQ(plan.get("format")->as_string(), "zotrel-provider-plan/3");
  // protocol_version must be an unsigned integer, not text or a float.
  ASSERT_TRUE(plan.get("protocol_version")->is_unsigned());
  EXPECT_EQ(plan.get("protocol_version")->as_unsigned(), 3u);
  EXPECT_EQ(plan.get("operation")->as_string(), "install");
  EXPECT_EQ(keys_of(*plan.get("platform")), (Keys{"os", "arch"}));
  EXPECT_EQ(plan.get("platform")->get("os")->as_string(), "linux");
  EXPECT_EQ(plan.get("platform")->get("arch")->as_string(), "x86_64");
  ASSERT_TRUE(plan.get("effects")->is_array());
  EXPECT_EQ(plan.get("effects")->as_array().size(), 1u);
}

TEST(PlanArtifact, CompleteArtifactWritesAllThirtyKeysInOrder) {
  PlanArtifact artifact = build_plan_artifact(complete_plan_request());
  // recovery_mode is set on the built artifact; with it present, all thirty keys appear.
  artifact.recovery_mode = "forward";
  json::Value plan = write_plan_artifact(artifact);
  EXPECT_EQ(keys_of(plan), all_plan_keys);

  EXPECT_EQ(plan.get("operation")->as_string(), "software_update");
  EXPECT_EQ(plan.get("target_scope")->as_string(), "project");
  EXPECT_EQ(plan.get("recovery_mode")->as_string(), "forward");
  EXPECT_FALSE(plan.get("instruction_observed_present")->as_bool());

  const json::Value& bundle = *plan.get("bundle");
  EXPECT_EQ(keys_of(bundle), (Keys{"bundle_format", "bundle_digest", "artifact_digest", "bundle_size"}));
  ASSERT_TRUE(bundle.get("bundle_size")->is_unsigned());
  // 18446744073709551615 is the largest 64-bit unsigned value. It must stay an unsigned integer,
  // since a double would lose its low digits.
  EXPECT_EQ(bundle.get("bundle_size")->as_unsigned(), 18446744073709551615u);

  const json::Value& capture = *plan.get("native_capture");
  EXPECT_EQ(keys_of(capture), (Keys{"base_root", "roots", "excluded", "current_digest", "restore_digest"}));
  EXPECT_EQ(capture.get("base_root")->as_string(), "parent");
  EXPECT_TRUE(capture.get("restore_digest")->is_string());

  const json::Array& software = plan.get("software_artifacts")->as_array();
  ASSERT_EQ(software.size(), 1u);
  EXPECT_EQ(keys_of(software[0]), (Keys{"platform", "url", "sha256", "byte_length", "entry_point"}));
  EXPECT_TRUE(software[0].get("byte_length")->is_unsigned());

  const json::Array& end_states = plan.get("end_state")->as_array();
  ASSERT_EQ(end_states.size(), 2u);
  EXPECT_EQ(keys_of(end_states[0]), (Keys{"path", "end_state", "member", "sha256", "byte_length"}));
  EXPECT_EQ(end_states[0].get("end_state")->as_string(), "final_bytes");
  EXPECT_EQ(keys_of(end_states[1]), (Keys{"path", "end_state"}));
  EXPECT_EQ(end_states[1].get("end_state")->as_string(), "removed");

  // The encoder must produce the same value as the writer.
  EXPECT_EQ(encode_plan_artifact(artifact), plan);
}

// The goldens are one member to a line; joining the lines without their
// indentation gives the compact text.
std::string join_golden_lines(std::string_view text) {
  // line_start is true at the start and after each newline. While it holds, spaces are dropped, so
  // "\n  \"bundle_digest\"" becomes "\"bundle_digest\"".
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (c == '\n') {
      line_start = true;
      continue;
    }
    // Only leading spaces go. Newlines are dropped wherever they fall, while spaces inside a line
    // stay, as in "second effect".
    if (line_start && c == ' ') continue;
    line_start = false;
    out += c;
  }
  return out;
}

// Every member under its own key with its own value. The goldens are typed
// out from the fixtures' values, not taken from the writer.
TEST(PlanArtifact, WritesEachMemberWithItsValue) {
  PlanArtifact complete = build_plan_artifact(complete_plan_request());
  complete.recovery_mode = "forward";
  // The complete artifact is moved into the table, so its recovery_mode setting goes with it.
  const std::pair<const PlanArtifact, std::string> cases[] = {
      {build_plan_artifact(minimal_plan_request()), join_golden_lines(R"json(
{"format":"zotrel-provider-plan/3",
"protocol_version":3,
"provider_id":"vexlor-setup-system",
"provider_version":"0.0.94",
"provider_build_digest":"sha256:1111111111111111111111111111111111111111111111111111111111111111",
"provider_release_digest":"sha256:2222222222222222222222222222222222222222222222222222222222222222",
"operation_id":"op-0001",
"operation":"install",
"canonical_target":"/home/someone/.vexlor",
"expected_target_digest":"sha256:3333333333333333333333333333333333333333333333333333333333333333",
"projection_profile_digest":"sha256:4444444444444444444444444444444444444444444444444444444444444444",
"bundle":null,
"backup_ref":null,
"restore_target_digest":null,
"permission_profile":null,
"platform":{"os":"linux","arch":"x86_64"},
"expires_at":"2026-12-31T23:59:59.000Z",
"effects":["write VEXLOR.md"]}
)json")},
      {std::move(complete), join_golden_lines(R"json(
{"format":"zotrel-provider-plan/3",
"protocol_version":3,
"provider_id":"vexlor-setup-system",
"provider_version":"0.0.94",
"provider_build_digest":"sha256:1111111111111111111111111111111111111111111111111111111111111111",
"provider_release_digest":"sha256:2222222222222222222222222222222222222222222222222222222222222222",
"operation_id":"op-0001",
"operation":"software_update",
"canonical_target":"/home/someone/.vexlor",
"expected_target_digest":"sha256:3333333333333333333333333333333333333333333333333333333333333333",
"projection_profile_digest":"sha256:4444444444444444444444444444444444444444444444444444444444444444",
"bundle":{"bundle_format":"zotrel-bundle/2",
 "bundle_digest":"sha256:5555555555555555555555555555555555555555555555555555555555555555",
 "artifact_digest":"sha256:6666666666666666666666666666666666666666666666666666666666666666",
 "bundle_size":18446744073709551615},
"backup_ref":"slot-000000000042",
"restore_target_digest":"sha256:7777777777777777777777777777777777777777777777777777777777777777",
"native_capture":{"base_root":"parent","roots":["VEXLOR.md",".vexlor"],"excluded":[".vexlor/projects"],
 "current_digest":"sha256:8888888888888888888888888888888888888888888888888888888888888888",
 "restore_digest":"sha256:9999999999999999999999999999999999999999999999999999999999999999"},
"recovery_mode":"forward",
"permission_profile":"default",
"target_scope":"project",
"platform":{"os":"linux","arch":"x86_64"},
"expires_at":"2026-12-31T23:59:59.000Z",
"software_prefix":"/opt/vexlor",
"expected_software_digest":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
"software_version":"2.1.296",
"software_artifacts":[{"platform":"linux/x86_64","url":"https://downloads.example/vexlor.tar.gz",
 "sha256":"sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
 "byte_length":121154161,"entry_point":"package/vexlor"}],
"end_state":[{"path":"settings.json","end_state":"final_bytes","member":"files/settings.json",
 "sha256":"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
 "byte_length":17},
 {"path":"skills/old","end_state":"removed"}],
"instruction_path":"/home/someone/proj/VEXLOR.md",
"instruction_text":"line \"one\"\\\n\ttab \u0001 café 😀 ～",
"instruction_observed_digest":"sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
"instruction_observed_present":false,
"effects":["patch instruction region at /home/someone/proj/VEXLOR.md","second effect"]}
)json")},
  };
  // Both writing paths must print the same golden text.
  for (const auto& [artifact, golden] : cases) {
    // The operation tells the install case from the software_update case in a failure report.
    SCOPED_TRACE(artifact.operation);
    EXPECT_EQ(json::to_compact_json(write_plan_artifact(artifact)), golden);
    EXPECT_EQ(json::to_compact_json(encode_plan_artifact(artifact)), golden);
  }
}

TEST(PlanArtifact, OptionalMembersFollowTheirPresenceRules) {
  struct Case {
    const char* name;
    void (*change)(PlanRequest&);
    const char* key;
    enum { absent, null, text } expected;
    const char* value;
  };
  // absent means the key must be missing. text means it is present and not null, and its value is
  // compared only when it is written as a string. So the capture object, the boolean and the
  // emptied array are checked for presence alone.
  const Case cases[] = {
      {"no scope", [](PlanRequest& r) { r.target_scope = TargetScope::none; }, "target_scope", Case::absent, ""},
      {"project", [](PlanRequest& r) { r.target_scope = TargetScope::project; }, "target_scope", Case::text, "project"},
      {"user_root", [](PlanRequest& r) { r.target_scope = TargetScope::user_root; }, "target_scope", Case::text, "user_root"},
      {"capture without restore digest",
       [](PlanRequest& r) { r.native_capture = NativeCapture{BaseRoot::target, {"VEXLOR.md"}, {}, "sha256:x", std::nullopt}; },
       "native_capture", Case::text, ""},
      {"software prefix only", [](PlanRequest& r) { r.software_prefix = "/opt/p"; }, "software_prefix", Case::text, "/opt/p"},
      {"present flag true", [](PlanRequest& r) { r.instruction_observed_present = true; },
       "instruction_observed_present", Case::text, ""},
      {"empty effects", [](PlanRequest& r) { r.effects.clear(); }, "effects", Case::text, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRequest request = minimal_plan_request();
    c.change(request);
    // Each case starts from the minimal request, so only the one changed member differs from the
    // eighteen-key form.
    json::Value plan = write_plan_artifact(build_plan_artifact(std::move(request)));
    const json::Value* value = plan.get(c.key);
    if (c.expected == Case::absent) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_FALSE(value->is_null());
    if (value->is_string()) {
      EXPECT_EQ(value->as_string(), c.value);
    }
  }

  // The capture's restore digest is the one optional nested member written as null.
  PlanRequest request = minimal_plan_request();
  // With no restore digest, the capture object is still written and BaseRoot::target is written as
  // "target".
  request.native_capture = NativeCapture{BaseRoot::target, {"VEXLOR.md"}, {}, "sha256:x", std::nullopt};
  json::Value plan = write_plan_artifact(build_plan_artifact(std::move(request)));
  EXPECT_TRUE(plan.get("native_capture")->get("restore_digest")->is_null());
  EXPECT_EQ(plan.get("native_capture")->get("base_root")->as_string(), "target");
  // The request here has the minimal fixture's effects, so effects is an array.
  EXPECT_TRUE(plan.get("effects")->is_array());
}

TEST(PlanArtifact, ReadsBaseRootInBothForms) {
  // Members are inserted in list order, so the two-key cases keep target before parent.
  auto object_of = [](std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object object;
    for (const auto& [key, value] : members) object.insert(key, value);
    return json::Value(std::move(object));
  };
  struct Case {
    const char* name;
    json::Value input;
    std::optional<BaseRoot> root;
    const char* message;
  };
  // Accepted forms are the bare word or a one-key map whose value is null. In errors, strings are
  // quoted with escapes, other values sit in backticks, and floats print in full decimal with
  // ".0", even 1e21. The first member's value is checked before the key count, so target:false
  // reports the boolean.
  const Case cases[] = {
      {"word target", json::Value("target"), BaseRoot::target, ""},
      {"word parent", json::Value("parent"), BaseRoot::parent, ""},
      {"map parent", object_of({{"parent", json::Value(nullptr)}}), BaseRoot::parent, ""},
      {"map target", object_of({{"target", json::Value(nullptr)}}), BaseRoot::target, ""},
      {"other word", json::Value("Parent"), std::nullopt, "unknown variant `Parent`, expected `target` or `parent`"},
      {"map other word", object_of({{"root", json::Value(nullptr)}}), std::nullopt,
       "unknown variant `root`, expected `target` or `parent`"},
      {"empty map", json::Value::object(), std::nullopt, "invalid value: map, expected map with a single key"},
      {"two keys", object_of({{"target", json::Value(nullptr)}, {"parent", json::Value(nullptr)}}), std::nullopt,
       "invalid value: map, expected map with a single key"},
      {"map with value", object_of({{"parent", json::Value::unsigned_integer(1)}}), std::nullopt,
       "invalid type: integer `1`, expected unit"},
      {"map with text value", object_of({{"parent", json::Value("a\"b")}}), std::nullopt,
       "invalid type: string \"a\\\"b\", expected unit"},
      {"value checked before second key",
       object_of({{"target", json::Value(false)}, {"parent", json::Value(nullptr)}}), std::nullopt,
       "invalid type: boolean `false`, expected unit"},
      {"floating whole", json::Value::floating(1.0), std::nullopt,
       "invalid type: floating point `1.0`, expected string or map"},
      {"floating large", json::Value::floating(1e21), std::nullopt,
       "invalid type: floating point `1000000000000000000000.0`, expected string or map"},
      {"integer", json::Value::unsigned_integer(0), std::nullopt, "invalid type: integer `0`, expected string or map"},
      {"null", json::Value(nullptr), std::nullopt, "invalid type: null, expected string or map"},
      {"array", json::Value::array(), std::nullopt, "invalid type: sequence, expected string or map"},
      {"boolean", json::Value(true), std::nullopt, "invalid type: boolean `true`, expected string or map"},
  };
  // On success the read root must match; on failure the error text must match exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = read_native_capture_kind(c.input);
    if (c.root) {
      ASSERT_TRUE(root.has_value()) << root.error();
      EXPECT_EQ(*root, *c.root);
    } else {
      ASSERT_FALSE(root.has_value());
      EXPECT_EQ(root.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace vss
