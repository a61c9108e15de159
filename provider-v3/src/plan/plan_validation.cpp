/*
 * Vets a plan request before it becomes an artifact. validate_plan_request runs five checks in a
 * fixed order and stops at the first refusal. Each refusal uses provider_unavailable and a message
 * naming the broken rule. The checks tie optional request members to operation kinds: restore
 * needs a target digest and a valid backup slot, only remove may carry end states, the two
 * instruction kinds need all four instruction members, and the three software kinds need a prefix,
 * a version and a content digest. Only a request that passes every check is moved into
 * build_plan_artifact.
 */
#include "provider_v3/plan/plan_validation.hpp"

#include <algorithm>
#include <string>

#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/digest/content_digest.hpp"

namespace vss {
namespace {

using Check = ProviderResult<void>;

// Returns the unexpected value directly, so each check can return it as a Check.
std::unexpected<ProviderError> refuse(std::string message) {
  return refusal(ProviderErrorCode::provider_unavailable, std::move(message));
}

std::string operation_name(const PlanRequest& request) {
  return std::string(display_operation_kind(request.operation));
}

bool is_software_kind(OperationKind kind) {
  return kind == OperationKind::software_install || kind == OperationKind::software_update ||
         kind == OperationKind::software_remove;
}

bool is_instruction_kind(OperationKind kind) {
  return kind == OperationKind::patch_instruction_region || kind == OperationKind::detach_instruction_region;
}

// An empty string counts as unbound, the same as an absent one.
bool bound(const std::optional<std::string_view>& text) { return text.has_value() && !text->empty(); }

Check check_effects(const PlanRequest& request) {
  // An empty list is refused, and so is any list holding an empty text; for example {"a", ""}
  // fails.
  const bool usable = !request.effects.empty() &&
                      std::ranges::none_of(request.effects, [](const std::string& text) { return text.empty(); });
  if (!usable) return refuse("a plan must enumerate at least one non-empty effect");
  return {};
}

Check check_restore_binding(const PlanRequest& request) {
  const bool restore = request.operation == OperationKind::restore;
  // This binding works both ways: a target digest is required exactly when the operation is
  // restore.
  if (request.restore_target_digest && !restore) {
    return refuse("a " + operation_name(request) + " plan must not name a restored target digest");
  }
  if (!request.restore_target_digest && restore) {
    return refuse("a restore plan must name the exact target it will produce");
  }
  // A restore must say which slot it returns to: a plan that leaves it to
  // apply time would restore whatever slot happens to be newest then.
  if (restore && (!request.backup_ref || !check_backup_reference(*request.backup_ref))) {
    return refuse("a restore plan must name the backup slot it returns to");
  }
  return {};
}

// final_bytes needs member, sha256 and byte_length all present. removed passes unless all three
// are present, so a removed state carrying one or two of them is accepted. Any other kind value
// falls through to false.
bool end_state_well_formed(const EndState& state) {
  if (state.path.empty()) return false;
  const bool carries_all = state.member && state.sha256 && state.byte_length;
  switch (state.end_state) {
    case EndStateKind::final_bytes:
      return carries_all;
    case EndStateKind::removed:
      return !carries_all;
  }
  return false;
}

Check check_end_states(const PlanRequest& request) {
  // An empty end-state list passes for every operation, remove included.
  if (!request.end_state.empty() && request.operation != OperationKind::remove) {
    return refuse("a " + operation_name(request) + " plan must not carry per-path end states; only remove does");
  }
  if (!std::ranges::all_of(request.end_state, end_state_well_formed)) {
    return refuse("an end state names a path and is removed, or final_bytes with member, sha256 and byte_length");
  }
  return {};
}

Check check_instruction_members(const PlanRequest& request) {
  // A request with only some of the four instruction members fails both all and none, so it is
  // refused whatever its kind.
  const bool all = request.instruction_path && request.instruction_text && request.instruction_observed_digest &&
                   request.instruction_observed_present;
  const bool none = !request.instruction_path && !request.instruction_text &&
                    !request.instruction_observed_digest && !request.instruction_observed_present;
  const bool needed = is_instruction_kind(request.operation);
  if (needed ? all : none) return {};
  return refuse("a " + operation_name(request) + " plan " + (needed ? "must" : "must not") +
                " carry the instruction path, text and both observed members");
}

Check check_software_binding(const PlanRequest& request) {
  if (is_software_kind(request.operation)) {
    // The digest must be present and must also pass is_content_digest; presence alone is not
    // enough.
    const bool complete = bound(request.software_prefix) && bound(request.software_version) &&
                          request.expected_software_digest && is_content_digest(*request.expected_software_digest);
    if (!complete) return refuse("a software plan must bind --prefix, its content digest and the exact software version");
    return {};
  }
  // An empty prefix or version binds nothing; a digest, even an empty one,
  // is a binding.
  if (bound(request.software_prefix) || bound(request.software_version) || request.expected_software_digest) {
    return refuse("a " + operation_name(request) + " plan must not bind a software prefix or version");
  }
  return {};
}

}  // namespace

ProviderResult<PlanArtifact> validate_plan_request(PlanRequest request) {
  // Each check sees the request by const reference; only after all five pass is it moved. When
  // several rules are broken, the first failing check in this list decides the message.
  for (Check (*check)(const PlanRequest&) :
       {check_effects, check_restore_binding, check_end_states, check_instruction_members, check_software_binding}) {
    if (auto passed = check(request); !passed) return std::unexpected(std::move(passed.error()));
  }
  return build_plan_artifact(std::move(request));
}

ProviderError missing_restore_effect_error() {
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                "a restore effect is required to plan a restore");
}

}  // namespace vss
