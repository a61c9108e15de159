/*
 * Builds the provider state an apply records and writes it into the target. record_provider_state
 * takes the plan, its digest and the scope from the request. next_provider_state then fills the
 * fields from the descriptor, the plan, the applied result and the scope's projection profile, and
 * refuses any written path outside the ownership it records. Only after that does
 * record_provider_state set the captured backup slot and write the state. The identity digest of
 * the state already there is carried over as previous_verified_identity.
 */
#include "harness_runtime/config/next_provider_state.hpp"

#include <algorithm>
#include <variant>

#include "provider_v3/info/projection_profile.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/state/durable_path.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss {
namespace {

// A path is inside a namespace when it equals it or continues it after a '/'. For example,
// "skills/a.md" and "skills" are inside "skills", but "skillset" is not.
bool inside_namespace(std::string_view path, std::string_view space) {
  return path == space || (path.size() > space.size() && path.starts_with(space) && path[space.size()] == '/');
}

// A state that names a path outside the owned surface would be refused by
// the next apply's ownership load, and the target could then only be
// recovered by hand; such a state is never written.
ProviderResult<void> check_recordable_paths(const ProviderDescriptor& descriptor,
                                            const std::vector<std::string>& written_paths,
                                            const std::vector<std::string>& namespaces) {
  // Each written path must first pass the durable-path check and then lie inside one of the
  // namespaces; the first failure stops the loop, and an empty list passes.
  for (const std::string& path : written_paths) {
    if (auto durable = check_durable_path(path); !durable) {
      return std::unexpected(to_provider_error(std::move(durable.error())));
    }
    const bool owned =
        std::ranges::any_of(namespaces, [&](const std::string& space) { return inside_namespace(path, space); });
    if (!owned) {
      return refusal(ProviderErrorCode::unsupported_native_surface,
                     "the provider state cannot record " + text::quote_text(path) +
                         ", which is outside the surface " + std::string(descriptor.provider_id) + " owns");
    }
  }
  return {};
}

}  // namespace

// A missing member and a member that is not a string are refused alike, as the plan lacking that
// field.
ProviderResult<std::string> require_plan_field(const json::Value& plan, std::string_view name) {
  const json::Value* member = plan.get(name);
  if (member == nullptr || !member->is_string()) {
    return refusal(ProviderErrorCode::provider_unavailable, "the plan artifact has no " + std::string(name));
  }
  return member->as_string();
}

ProviderResult<ProviderState> next_provider_state(const ProviderDescriptor& descriptor, const std::string& target,
                                                 const NextStateContext& context,
                                                 std::string_view precondition_digest,
                                                 std::string_view new_target_digest, const Applied& applied) {
  // The previous state is read only for its identity digest. An absent or other-schema state
  // leaves previous_identity empty, while a load failure stops the whole build.
  auto previous = load_provider_state(target, descriptor.state_file_name);
  if (!previous) return std::unexpected(to_provider_error(std::move(previous.error())));
  std::optional<std::string> previous_identity;
  if (auto* present = std::get_if<ProviderStateLoad::Present>(&previous->outcome)) {
    previous_identity = std::move(present->state.target_identity_digest);
  }

  ProviderState state;
  state.provider_id = descriptor.provider_id;
  state.provider_version = descriptor.provider_version;
  auto build_digest = compute_provider_build_digest(descriptor);
  if (!build_digest) return std::unexpected(std::move(build_digest.error()));
  state.provider_build_digest = std::move(*build_digest);

  // The release digest is optional: a missing or non-string member leaves the field as
  // default-constructed.
  if (const json::Value* release = context.plan.get("provider_release_digest"); release && release->is_string()) {
    state.provider_release_digest = release->as_string();
  }

  state.harness_id = descriptor.harness_id;
  state.canonical_target = target;
  state.target_identity_digest = new_target_digest;
  state.setup_stable_id = applied.setup_id;
  state.setup_version = applied.setup_version;
  state.setup_version_passport_digest = applied.setup_version_passport_digest;
  state.setup_definition_digest = applied.setup_definition_digest;
  state.component_refs = applied.component_refs;
  state.bundle_format = applied.bundle_format;
  state.bundle_digest = applied.bundle_digest;
  state.artifact_digest = applied.artifact_digest;

  // The profile for the request's scope supplies both the projection digest and the native
  // ownership recorded below. A scope with no profile refuses the whole state.
  auto profile = projection_profile_for_scope(descriptor, context.target_scope);
  if (!profile) return std::unexpected(std::move(profile.error()));
  state.projection_profile_digest = std::move(profile->digest);

  state.provider_plan_digest = std::string(context.plan_digest);
  auto operation_id = require_plan_field(context.plan, "operation_id");
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  state.operation_id = std::move(*operation_id);
  state.target_precondition_digest = precondition_digest;
  // Ownership is filled before the path check because the check measures written paths against
  // exactly these namespaces.
  state.native_ownership = std::move(profile->native_namespaces);
  if (auto recordable = check_recordable_paths(descriptor, applied.written_paths, state.native_ownership);
      !recordable) {
    return std::unexpected(std::move(recordable.error()));
  }
  state.written_paths = applied.written_paths;

  state.state_schema = kProviderStateSchema;
  state.protocol_version = provider_protocol_version;
  // The backup reference starts empty here; record_provider_state sets it to the captured slot
  // after the state is built.
  state.backup_ref.reset();
  state.previous_verified_identity = std::move(previous_identity);
  state.drift_state = DriftState::clean;
  return state;
}

ProviderResult<void> record_provider_state(const std::string& target, const ApplyRequest& request,
                                           std::string_view precondition_digest, std::string_view new_target_digest,
                                           const BackupRef& captured_slot, const Applied& applied) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  const NextStateContext context{request.plan, request.plan_digest, request.target_scope};
  auto state = next_provider_state(descriptor, target, context, precondition_digest, new_target_digest, applied);
  if (!state) return std::unexpected(std::move(state.error()));
  // Set after the build so that next_provider_state never names a backup itself.
  state->backup_ref = captured_slot.text();
  if (auto written = write_provider_state(*state, target); !written) {
    return std::unexpected(to_provider_error(std::move(written.error())));
  }
  return {};
}

}  // namespace vss
