/*
 * Tests check_forward_binding, which accepts a forward command only when its plan object, release
 * digest and bundle options match what this build plans. It also tests
 * check_ownership_unambiguous, which refuses when ownership recorded in the target cannot be
 * decided. A real forward remove plan is produced in a temporary directory by running a
 * PlanOperationRequest through execute_protocol_command. Each case copies that plan, applies one
 * change to the plan, release digest or bundle, then compares either the refusal text or the bound
 * ForwardRequest. Most changes give the same stale refusal; an undefined operation, a missing
 * expires_at or a missing operation_id each give their own code.
 */
#include "harness_runtime/wire/forward/forward_binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

// Fixed digests and id let the plan and the expected ForwardRequest be compared by value. The
// bound plan digest is passed in the command and expected back unchanged in the request.
const std::string kPlannedRelease = "sha256:" + std::string(64, 'a');
const std::string kBoundPlanDigest = "sha256:" + std::string(64, 'b');
const std::string kPlannedOperationId = "operation_forward_binding_0000001";

// A forward remove planned by this build for target, its plan object.
json::Value plan_forward_remove(const std::string& target) {
  PlanOperationRequest request;
  request.target = target;
  request.operation = OperationKind::remove;
  request.provider_release_digest = kPlannedRelease;
  request.operation_id = kPlannedOperationId;
  // An expiry written with milliseconds; the same instant without milliseconds is refused as stale
  // below.
  request.expires_at = "2099-01-01T00:00:00.000Z";
  request.recovery_mode = "forward";
  auto reply = wire::execute_protocol_command(ProtocolRequest{std::move(request)});
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
  // On failure an empty Value stands in for the plan, and the caller checks is_object before using
  // it.
  if (!reply || reply->get("plan") == nullptr) return json::Value();
  return *reply->get("plan");
}

// Overwrites an existing member in place, keeping its position, or appends a new one at the end
// when the name is absent.
void set_member(json::Value& plan, const std::string& name, json::Value value) {
  if (json::Value* member = plan.as_object().find(name)) {
    *member = std::move(value);
  } else {
    plan.as_object().append_unique(name, std::move(value));
  }
}

// Copies every other member in order into a fresh object and replaces the plan with it, so the
// removed member leaves no gap or duplicate.
void erase_member(json::Value& plan, const std::string& name) {
  json::Object kept;
  for (const json::Member& member : plan.as_object()) {
    if (member.key != name) kept.append_unique(member.key, member.value);
  }
  plan = json::Value(std::move(kept));
}

// Bundle options with well-formed digests; the bundle path need not exist, since binding refuses a
// remove given any bundle.
BundleReference some_bundle() {
  return BundleReference{.bundle = "/nonexistent.zip",
                         .bundle_format = "zotrel-bundle/2",
                         .bundle_digest = "sha256:" + std::string(64, 'c'),
                         .artifact_digest = "sha256:" + std::string(64, 'd'),
                         .bundle_size = 10};
}

struct BindingCase {
  const char* name;
  // change edits the copied plan, the release digest or the bundle before the command is built
  // from them.
  std::function<void(json::Value& plan, std::string& release, std::optional<BundleReference>& bundle)> change;
  // Compared with display_provider_error, which joins the error code and message as shown.
  std::string refusal;  // "code: message"; empty when the plan binds
};

TEST(ForwardBinding, BindsOnlyTheExactPlanThisBuildIssues) {
  testing::TempDir dir;
  const std::string target = dir.path();
  const json::Value planned = plan_forward_remove(target);
  ASSERT_TRUE(planned.is_object());
  const std::string forward = "stale: forward configuration requires the original bound plan and unchanged owned state";
  // The "as planned" and reordered cases bind; every other change, even a respelling of the same
  // expiry or recovery mode, is refused.
  const std::vector<BindingCase> cases = {
      {"as planned", [](json::Value&, std::string&, std::optional<BundleReference>&) {}, ""},
      {"members in another order",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         json::Object reversed;
         const auto& members = plan.as_object().members();
         // Rebuilding in reverse shows that member order is not part of what binding compares.
         for (auto it = members.rbegin(); it != members.rend(); ++it) reversed.append_unique(it->key, it->value);
         plan = json::Value(std::move(reversed));
       },
       ""},
      {"one extra member", [](json::Value& plan, std::string&,
                              std::optional<BundleReference>&) { set_member(plan, "native_capture", json::Value()); },
       forward},
      {"software_prefix null", [](json::Value& plan, std::string&,
                                  std::optional<BundleReference>&) { set_member(plan, "software_prefix", json::Value()); },
       forward},
      {"protocol_version 3.0",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "protocol_version", json::Value::floating(3.0));
       },
       forward},
      {"another release digest",
       [](json::Value&, std::string& release, std::optional<BundleReference>&) { release[10] = 'f'; }, forward},
      {"another canonical target",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "canonical_target", json::Value("/elsewhere"));
       },
       forward},
      {"a remove applied with bundle options",
       [](json::Value&, std::string&, std::optional<BundleReference>& bundle) { bundle = some_bundle(); }, forward},
      {"an install without bundle options",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "operation", json::Value("install"));
       },
       forward},
      {"a restore made forward",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "operation", json::Value("restore"));
       },
       forward},
      {"an operation no protocol defines",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "operation", json::Value("frobnicate"));
       },
       "unsupported_operation: \"frobnicate\" is not an operation this protocol defines"},
      {"empty effects", [](json::Value& plan, std::string&,
                           std::optional<BundleReference>&) { set_member(plan, "effects", json::Value::array()); },
       forward},
      {"recovery mode in another spelling",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "recovery_mode", json::Value("Forward"));
       },
       forward},
      {"the user_root scope",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "target_scope", json::Value("user_root"));
       },
       forward},
      {"the project scope with the global profile's digest",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "target_scope", json::Value("project"));
       },
       forward},
      {"an expiry without milliseconds",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) {
         set_member(plan, "expires_at", json::Value("2099-01-01T00:00:00Z"));
       },
       forward},
      {"no expiry", [](json::Value& plan, std::string&, std::optional<BundleReference>&) { erase_member(plan, "expires_at"); },
       "provider_unavailable: the plan artifact has no expires_at"},
      {"no operation_id",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) { erase_member(plan, "operation_id"); },
       "provider_unavailable: the plan artifact has no operation_id"},
      {"not an object",
       [](json::Value& plan, std::string&, std::optional<BundleReference>&) { plan = json::Value::array(); }, forward},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the planned object and release, with no bundle,
    // because the planned operation is a remove.
    json::Value plan = planned;
    std::string release = kPlannedRelease;
    std::optional<BundleReference> bundle;
    c.change(plan, release, bundle);
    const ForwardCommand command{.target = target,
                                 .plan = plan,
                                 .plan_digest = kBoundPlanDigest,
                                 .provider_release_digest = release,
                                 .bundle = bundle};
    auto bound = check_forward_binding(provider_descriptor(), command);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(display_provider_error(bound.error()), c.refusal);
      continue;
    }
    ASSERT_TRUE(bound.has_value()) << display_provider_error(bound.error());
    // A bound plan yields the operation id from the plan, the plan digest from the command, and
    // the plan's expected_target_digest as the target precondition; target_scope stays empty for
    // this plan.
    EXPECT_EQ(bound->request, (ForwardRequest{.operation_id = kPlannedOperationId,
                                              .plan_digest = kBoundPlanDigest,
                                              .operation = "remove",
                                              .target_precondition_digest =
                                                  planned.get("expected_target_digest")->as_string(),
                                              .target_scope = std::nullopt}));
  }
}

// A recorded ownership that cannot be decided blocks every forward command;
// an unreadable provider state keeps its own refusal.
TEST(ForwardBinding, OwnershipMustBeUnambiguous) {
  testing::TempDir dir;
  const std::string target = dir.path();
  // An empty target directory records nothing, so ownership counts as unambiguous.
  EXPECT_TRUE(check_ownership_unambiguous(provider_descriptor(), target)) << "nothing recorded is unambiguous";
  // A written-fields ledger with no provider state file beside it leaves ownership undecidable.
  // The refusal message carries no code prefix, since it is read from the error directly.
  testing::write_file(dir / ".vexlor-setup-system/written-fields.json", R"({"settings.json":["a"]})");
  auto ledger_without_state = check_ownership_unambiguous(provider_descriptor(), target);
  ASSERT_FALSE(ledger_without_state);
  EXPECT_EQ(ledger_without_state.error().message,
            "forward configuration requires the original bound plan and unchanged owned state");
  // Once a provider state file exists but is not valid JSON, the refusal names that file instead
  // of giving the ownership message.
  testing::write_file(dir / "KELVO-VEXLOR-PROVIDER.json", "{not json");
  auto unreadable = check_ownership_unambiguous(provider_descriptor(), target);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message.find("KELVO-VEXLOR-PROVIDER.json"), std::string::npos)
      << unreadable.error().message;
}

}  // namespace
}  // namespace vss
