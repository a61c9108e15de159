// plan-operation: what an operation would do to a target, bound to the
// target as measured now by the plan's digests. Reads only: no file is
// written, no directory made, no lock taken; apply measures everything
// again under the target's lock.
#include <utility>

#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/config/capture_mode.hpp"
#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/owned_paths.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/config/target_guards.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "provider_v3/info/projection_profile.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/plan/plan_validation.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "wire/configuration_plans.hpp"
#include "wire/plan_request_checks.hpp"
#include "wire/protocol_commands.hpp"

namespace vss::wire {
namespace {

// What planning measured of the target before the operation's own planning.
struct TargetMeasure {
  // Paths the state records as written, loaded for the requested scope.
  std::vector<std::string> recorded;
  // When set, the target digest covers only the recorded paths rather than the owned surfaces
  // collected from the target.
  std::optional<NativeCapture> native_capture;
  std::string expected_target_digest;
  std::string projection_profile_digest;
  std::string provider_build_digest;
};

// A recovery_mode that is present at all, whatever its value, skips the whole-file ownership
// requirement and the step 13 guards, as software operations do.
bool guards_configuration(const PlanOperationRequest& request) {
  return !request.recovery_mode && !is_software_operation(request.operation);
}

ProviderResult<void> run_recovery_preflight(const ManagedTarget& managed) {
  // Incomplete transaction slots are listed first and handed to planning_preflight with the
  // transaction directory under the state directory. An open forward operation is checked last.
  auto incomplete = list_incomplete_slots(managed.pool);
  if (!incomplete) return std::unexpected(to_provider_error(std::move(incomplete.error())));
  auto preflight = planning_preflight(managed.state_directory,
                                      join_path(managed.state_directory, kTransactionDirectoryName), *incomplete);
  if (!preflight) return std::unexpected(to_provider_error(std::move(preflight.error())));
  return refuse_open_forward_operation(managed);
}

ProviderResult<NativeSnapshot> measure_native_snapshot(const std::string& target, TargetScope scope) {
  auto measured = measure_native_state(target, scope);
  if (!measured) return std::unexpected(to_provider_error(std::move(measured.error())));
  return std::move(measured->snapshot);
}

ProviderResult<std::optional<NativeCapture>> plan_native_capture(const ManagedTarget& managed,
                                                                 const PlanOperationRequest& request) {
  // Gives string_views over the request's optional strings; they stay valid because request
  // outlives the call.
  const auto optional_view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  // measure_native_snapshot is passed in as the measuring function rather than called here.
  return check_capture_mode(managed.target.path, request.target_scope, request.operation,
                            optional_view(request.capture_mode), optional_view(request.backup_ref), managed.pool,
                            measure_native_snapshot);
}

// Steps 6 to 12: managed scope, recorded paths, native capture, owned list,
// expected target digest, projection profile and build digest.
ProviderResult<TargetMeasure> measure_target(const ManagedTarget& managed, const PlanOperationRequest& request) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  const std::string& target = managed.target.path;
  TargetMeasure measure;
  // Each step returns on its first error, so nothing is digested for a target whose scope is
  // refused.
  if (auto scope = check_managed_scope(descriptor, target, request.target_scope); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  auto recorded = load_recorded_ownership(descriptor, target, request.target_scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  measure.recorded = std::move(*recorded);
  auto capture = plan_native_capture(managed, request);
  if (!capture) return std::unexpected(std::move(capture.error()));
  measure.native_capture = std::move(*capture);
  std::vector<std::string> owned = measure.recorded;
  // Without a native capture, the owned list is collected again from the target's surfaces for
  // this operation.
  if (!measure.native_capture) {
    auto collected = collect_owned_paths(target, request.target_scope, measure.recorded, request.operation,
                                         list_owned_surfaces);
    if (!collected) return std::unexpected(std::move(collected.error()));
    owned = std::move(*collected);
  }
  // Every owned file must be readable before the manifest digest is built. The digest also takes
  // the descriptor's preserved entry names as input.
  if (auto readable = check_owned_files_readable(target, owned); !readable) return std::unexpected(readable.error());
  auto digest = build_owned_manifest(managed.target, owned, preserved_entry_names(descriptor));
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  measure.expected_target_digest = std::move(*digest);
  auto profile = projection_profile_for_scope(descriptor, request.target_scope);
  if (!profile) return std::unexpected(std::move(profile.error()));
  measure.projection_profile_digest = std::move(profile->digest);
  auto build = compute_provider_build_digest(descriptor);
  if (!build) return std::unexpected(std::move(build.error()));
  measure.provider_build_digest = std::move(*build);
  return measure;
}

// The names whose links planning refuses, by operation.
ProviderResult<std::vector<std::string>> linked_path_candidates(const ManagedTarget& managed,
                                                                const PlanOperationRequest& request,
                                                                const std::vector<std::string>& recorded) {
  // Instruction-region operations check the recorded names plus the instruction file, even when it
  // is unrecorded. Backup uses owned paths collected as in measure_target, and reset uses every
  // owned surface name for the scope. All other operations use only the recorded names.
  switch (request.operation) {
    case OperationKind::patch_instruction_region:
    case OperationKind::detach_instruction_region: {
      std::vector<std::string> names = recorded;
      if (!names_include_instruction_file(names)) names.emplace_back(kInstructionFileName);
      return names;
    }
    case OperationKind::backup:
      return collect_owned_paths(managed.target.path, request.target_scope, recorded, request.operation,
                                 list_owned_surfaces);
    case OperationKind::reset:
      return copy_name_list(owned_surface_names(provider_descriptor(), request.target_scope));
    default:
      return recorded;
  }
}

// Step 13: the configuration-home and linked-path guards.
ProviderResult<void> guard_configuration(const ManagedTarget& managed, const PlanOperationRequest& request,
                                         const std::vector<std::string>& recorded) {
  // The configuration-home check runs first, and its error is returned unchanged.
  if (auto home = refuse_configuration_home_target(provider_descriptor(), managed.target.path, request.target_scope);
      !home) {
    return home;
  }
  auto names = linked_path_candidates(managed, request, recorded);
  if (!names) return std::unexpected(std::move(names.error()));
  // A link at any candidate name refuses the plan.
  if (auto links = refuse_linked_owned_paths(managed.target.path, *names); !links) {
    return std::unexpected(to_provider_error(std::move(links.error())));
  }
  return {};
}

// Step 15: a plan that carries a native capture says so last.
void append_native_capture_effects(std::vector<std::string>& effects, const std::optional<NativeCapture>& capture) {
  if (!capture) return;
  // Roots are joined with ", ". For example, roots a and b give "preserve complete native
  // configuration under a, b".
  std::string roots;
  for (const std::string& root : capture->roots) {
    if (!roots.empty()) roots += ", ";
    roots += root;
  }
  effects.push_back("preserve complete native configuration under " + roots);
  // A restore digest adds a second effect stating that the whole captured surface will be
  // replaced.
  if (capture->restore_digest) {
    effects.emplace_back("replace the complete captured surface, including later user additions and shared native files");
  }
}

}  // namespace

ProviderResult<json::Value> run_plan_operation(PlanOperationRequest request) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  // The forward gate is checked before the target is even located.
  if (auto gate = check_forward_gate(request); !gate) return std::unexpected(std::move(gate.error()));
  auto managed = locate_target_state(request.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  // The recovery preflight runs for every request, in recovery mode or not, and before options are
  // checked.
  if (auto preflight = run_recovery_preflight(*managed); !preflight) return std::unexpected(preflight.error());
  // Whole-file ownership is required before options are checked and the target is measured.
  if (guards_configuration(request)) {
    if (auto whole = require_whole_file_ownership(managed->target.path); !whole) {
      return std::unexpected(std::move(whole.error()));
    }
  }
  if (auto options = check_request_options(request); !options) return std::unexpected(std::move(options.error()));
  auto measure = measure_target(*managed, request);
  if (!measure) return std::unexpected(std::move(measure.error()));
  // The guards need the recorded paths from measure_target, so they run only after measuring.
  if (guards_configuration(request)) {
    if (auto guarded = guard_configuration(*managed, request, measure->recorded); !guarded) {
      return std::unexpected(std::move(guarded.error()));
    }
  }
  auto planned = plan_operation_members(*managed, request);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // Capture effects are appended after the operation's own effects, so they come last in the plan.
  append_native_capture_effects(planned->effects, measure->native_capture);

  // Converted with lossy_utf8, so a target path that is not valid UTF-8 still gives plan text.
  const std::string canonical_target = lossy_utf8(managed->target.path);
  PlanRequest plan;
  plan.provider_id = descriptor.provider_id;
  plan.provider_version = descriptor.provider_version;
  plan.provider_build_digest = measure->provider_build_digest;
  plan.provider_release_digest = request.provider_release_digest;
  plan.operation_id = request.operation_id;
  plan.operation = request.operation;
  plan.canonical_target = canonical_target;
  plan.expected_target_digest = measure->expected_target_digest;
  plan.projection_profile_digest = measure->projection_profile_digest;
  // The bundle reference is cloned, so the request keeps its own.
  if (request.bundle) plan.bundle = clone_bundle_reference(*request.bundle);
  plan.backup_ref = std::move(planned->backup_ref);
  plan.restore_target_digest = std::move(planned->restore_target_digest);
  // The capture is moved out of measure; measure's capture is not read again after this.
  plan.native_capture = std::move(measure->native_capture);
  plan.permission_profile = request.permission_profile;
  plan.target_scope = request.target_scope;
  plan.expires_at = request.expires_at;
  plan.end_state = std::move(planned->end_state);
  plan.instruction_path = std::move(planned->instruction_path);
  plan.instruction_text = std::move(planned->instruction_text);
  plan.instruction_observed_digest = std::move(planned->instruction_observed_digest);
  plan.instruction_observed_present = planned->instruction_observed_present;
  plan.software_prefix = std::move(planned->software_prefix);
  plan.expected_software_digest = std::move(planned->expected_software_digest);
  plan.software_version = std::move(planned->software_version);
  plan.software_artifacts = std::move(planned->software_artifacts);
  plan.effects = std::move(planned->effects);
  // The assembled plan is handed over whole, and either the validated artifact or its refusal
  // comes back.
  auto artifact = validate_plan_request(std::move(plan));
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  // recovery_mode is set on the artifact only after validation, and only when the request carried
  // one.
  if (request.recovery_mode) artifact->recovery_mode = *request.recovery_mode;
  return build_plan_reply(std::move(*artifact));
}

}  // namespace vss::wire
