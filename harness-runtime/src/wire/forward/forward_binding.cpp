/*
 * Decides whether a forward command's plan is bound to this provider, target, scope and bundle,
 * and turns an accepted plan into a forward request. check_forward_binding first validates the
 * target, then reads the plan's scope, builds the exact members the plan must carry, and requires
 * the plan to hold those members and nothing besides the six unbound ones. It then checks that the
 * operation kind fits the bundle and that effects, expiry, operation id and expected target digest
 * are present. Most failures become the single forward refusal; errors from validation, digest and
 * profile lookups pass through with their own codes.
 */
#include "harness_runtime/wire/forward/forward_binding.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "harness_runtime/config/next_provider_state.hpp"
#include "harness_runtime/config/plan_admission.hpp"
#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"
#include "provider_v3/info/projection_profile.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/time/civil_time.hpp"

namespace vss {
namespace {

// The members a forward plan may carry besides its binding.
constexpr std::array<std::string_view, 6> kUnboundMembers{"effects",     "operation",    "expires_at",
                                                          "operation_id", "target_scope", "expected_target_digest"};

// True when at least one of the descriptor's scoped profiles has this scope; a provider with no
// scoped profiles declares none, so every scoped plan is refused for it.
bool declares_scoped_profile(const ProviderDescriptor& descriptor, TargetScope scope) {
  return std::ranges::any_of(descriptor.scoped_profiles,
                             [&](const ScopedProjectionProfile& profile) { return profile.scope == scope; });
}

// Step 2: none without the member; otherwise a scope this provider publishes
// a profile for.
ProviderResult<TargetScope> read_bound_scope(const ProviderDescriptor& descriptor, const json::Value& plan) {
  // A non-object plan is treated here like a plan without the member and yields none;
  // check_forward_binding refuses non-objects only after the binding is built.
  const json::Value* member = plan.is_object() ? plan.get("target_scope") : nullptr;
  if (member == nullptr) return TargetScope::none;
  if (!member->is_string()) return std::unexpected(forward_refusal());
  const std::string& word = member->as_string();
  // Only these two words pass, so parse_target_scope is never handed an unknown word here; "none"
  // written explicitly is refused, unlike an absent member.
  if (word != "project" && word != "user_root") return std::unexpected(forward_refusal());
  const TargetScope scope = parse_target_scope(word);
  if (!declares_scoped_profile(descriptor, scope)) return std::unexpected(forward_refusal());
  return scope;
}

// Step 3: every member the plan must carry with exactly this value.
ProviderResult<json::Object> expected_binding(const ProviderDescriptor& descriptor, const ForwardCommand& command,
                                              const ValidatedTarget& target, TargetScope scope) {
  // Errors from the build digest and the profile lookup are returned as they are, not turned into
  // the forward refusal.
  auto build = compute_provider_build_digest(descriptor);
  if (!build) return std::unexpected(std::move(build.error()));
  // The scope may be none here, for a plan without a target_scope member.
  auto profile = projection_profile_for_scope(descriptor, scope);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // These 14 members are the binding; the plan must repeat each one with an equal value.
  json::Object binding;
  binding.append_unique("format", json::Value(plan_format));
  binding.append_unique("protocol_version", json::Value::unsigned_integer(provider_protocol_version));
  binding.append_unique("provider_id", json::Value(descriptor.provider_id));
  binding.append_unique("provider_version", json::Value(descriptor.provider_version));
  binding.append_unique("provider_build_digest", json::Value(std::move(*build)));
  binding.append_unique("provider_release_digest", json::Value(command.provider_release_digest));
  // The canonical target is the validated path, so a plan made for one directory cannot be applied
  // to another.
  binding.append_unique("canonical_target", json::Value(lossy_utf8(target.path)));
  binding.append_unique("projection_profile_digest", json::Value(std::move(profile->digest)));
  binding.append_unique("platform", describe_platform());
  // Without a bundle the plan must carry bundle as null; with one it must equal the reference
  // written from the command's four bundle fields, so a plan made for one bundle is refused with
  // another.
  binding.append_unique("bundle", command.bundle ? write_bundle_reference(command.bundle->bundle_format,
                                                                          command.bundle->bundle_digest,
                                                                          command.bundle->artifact_digest,
                                                                          command.bundle->bundle_size)
                                                 : json::Value(nullptr));
  // A null member must be present in the plan as null: a plan that omits backup_ref fails the
  // lookup in plan_matches_binding and is refused.
  binding.append_unique("backup_ref", json::Value(nullptr));
  binding.append_unique("restore_target_digest", json::Value(nullptr));
  binding.append_unique("permission_profile", json::Value(nullptr));
  binding.append_unique("recovery_mode", json::Value("forward"));
  return binding;
}

// Steps 5 and 6: the plan holds the binding and nothing but the six
// unbound members besides.
bool plan_matches_binding(const json::Object& plan, const json::Object& binding) {
  // First pass: each binding member exists in the plan with the same value.
  for (const json::Member& member : binding) {
    const json::Value* value = plan.find(member.key);
    if (value == nullptr || !forward::same_json_value(*value, member.value)) return false;
  }
  // Second pass: every plan member is either a binding member or one of kUnboundMembers; a plan
  // with any other member, such as an extra "note", is refused.
  return std::ranges::all_of(plan, [&](const json::Member& member) {
    return binding.contains(member.key) || std::ranges::find(kUnboundMembers, member.key) != kUnboundMembers.end();
  });
}

// install and replace need a bundle, remove needs none; any other operation kind is refused
// whatever the bundle.
bool operation_fits_bundle(OperationKind operation, bool bundled) {
  if (operation == OperationKind::install || operation == OperationKind::replace) return bundled;
  return operation == OperationKind::remove && !bundled;
}

}  // namespace

// Unlike read_bound_scope this never refuses: a missing, non-string or unknown member gives none.
// After a successful binding check both agree.
TargetScope forward_plan_scope(const json::Value& plan) {
  const json::Value* member = plan.is_object() ? plan.get("target_scope") : nullptr;
  if (member == nullptr || !member->is_string()) return TargetScope::none;
  if (member->as_string() == "project") return TargetScope::project;
  if (member->as_string() == "user_root") return TargetScope::user_root;
  return TargetScope::none;
}

ProviderResult<ForwardBinding> check_forward_binding(const ProviderDescriptor& descriptor,
                                                     const ForwardCommand& command) {
  // The target is validated first because the binding's canonical_target uses the validated path.
  auto target = validate_target(command.target, descriptor.state_dir_name);
  if (!target) return std::unexpected(to_provider_error(std::move(target.error())));
  auto scope = read_bound_scope(descriptor, command.plan);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto binding = expected_binding(descriptor, command, *target, *scope);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // Checked here, after the binding is built, because read_bound_scope tolerates non-object plans.
  if (!command.plan.is_object()) return std::unexpected(forward_refusal());
  if (!plan_matches_binding(command.plan.as_object(), *binding)) return std::unexpected(forward_refusal());
  auto operation = read_operation_kind(command.plan);
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (!operation_fits_bundle(*operation, command.bundle.has_value())) return std::unexpected(forward_refusal());
  // effects must be a non-empty array; its elements are not inspected here.
  const json::Value* effects = command.plan.get("effects");
  if (effects == nullptr || !effects->is_array() || effects->as_array().empty()) {
    return std::unexpected(forward_refusal());
  }
  auto expires = require_plan_field(command.plan, "expires_at");
  if (!expires) return std::unexpected(std::move(expires.error()));
  // Only the form of the expiry is checked here; this function makes no comparison with the
  // current time.
  if (!parse_expiry(*expires)) return std::unexpected(forward_refusal());
  auto operation_id = require_plan_field(command.plan, "operation_id");
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  auto expected = require_plan_field(command.plan, "expected_target_digest");
  if (!expected) return std::unexpected(std::move(expected.error()));
  // The plan digest is taken from the command as given, not computed from the plan.
  ForwardRequest request{
      .operation_id = std::move(*operation_id),
      .plan_digest = std::string(command.plan_digest),
      .operation = std::string(display_operation_kind(*operation)),
      .target_precondition_digest = std::move(*expected),
      .target_scope = std::nullopt,
  };
  // The request carries a scope only when the plan names project or user_root; a plan without the
  // member leaves it empty.
  if (const json::Value* word = command.plan.get("target_scope"); word != nullptr && word->is_string()) {
    if (const TargetScope read = parse_target_scope(word->as_string()); read != TargetScope::none) {
      request.target_scope = std::string(display_target_scope(read));
    }
  }
  return ForwardBinding{.target = std::move(*target), .request = std::move(request)};
}

// Loads the provider state from the target and refuses when read_recorded_ownership fails on it;
// load errors are mapped, not turned into the refusal.
ProviderResult<void> check_ownership_unambiguous(const ProviderDescriptor& descriptor,
                                                 const std::string& canonical_target) {
  auto state = load_provider_state(canonical_target, descriptor.state_file_name);
  if (!state) return std::unexpected(to_provider_error(std::move(state.error())));
  if (!read_recorded_ownership(descriptor, canonical_target, *state)) return std::unexpected(forward_refusal());
  return {};
}

}  // namespace vss
