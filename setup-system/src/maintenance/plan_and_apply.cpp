// plan_and_apply_operation reads as its steps; the plan it builds is the one
// plan-operation would answer for the same target, with the build digest
// standing in for the release digest (no consumer names one here).
#include "setup_system/maintenance/plan_and_apply.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/config/capture_mode.hpp"
#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/owned_paths.hpp"
#include "harness_runtime/config/plan_executor.hpp"
#include "harness_runtime/config/restore_slot.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "maintenance/forward_removal_command.hpp"
#include "provider_v3/info/projection_profile.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/plan/operation_id.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "provider_v3/plan/plan_expiry.hpp"
#include "provider_v3/plan/plan_validation.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/tree_manifest.hpp"

namespace vss::maintenance {
namespace {

// What steps 1 to 7 learn of the target before anything is created.
struct Measure {
  // This is the target state located from the argument. Later steps read the canonical path from
  // its target.
  ManagedTarget managed;
  // This is the digest of the owned-file manifest. Both the plan and the apply request carry it.
  std::string expected_target_digest;
  std::string provider_build_digest;
  std::string projection_profile_digest;
  std::string operation_id;
};

// What step 8 binds for a restore.
struct RestoreBinding {
  // backup_ref is the slot chosen, named or not. restore_target_digest is what
  // plan_restore_payload derives from that slot's payload for this target.
  std::string backup_ref;
  std::string restore_target_digest;
};

// The steps run in order: locate the state, load the recorded ownership, collect the paths owned
// for this operation, check each is readable, digest them, compute the build digest and read the
// global profile. The first failure is returned, before anything is created.
ProviderResult<Measure> measure_target(const std::string& target, OperationKind operation) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto managed = locate_target_state(target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  const std::string& canonical = managed->target.path;
  auto recorded = load_recorded_ownership(descriptor, canonical, TargetScope::none);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  auto owned = collect_owned_paths(canonical, TargetScope::none, *recorded, operation, list_owned_surfaces);
  if (!owned) return std::unexpected(std::move(owned.error()));
  // An unreadable owned file refuses the operation here, before any manifest digest is computed.
  if (auto readable = check_owned_files_readable(canonical, *owned); !readable) {
    return std::unexpected(std::move(readable.error()));
  }
  auto digest = build_owned_manifest(managed->target, *owned, preserved_entry_names(descriptor));
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  auto build = compute_provider_build_digest(descriptor);
  if (!build) return std::unexpected(std::move(build.error()));
  auto profile = describe_global_profile(descriptor);
  if (!profile) return std::unexpected(std::move(profile.error()));
  Measure measure{.managed = std::move(*managed),
                  .expected_target_digest = std::move(*digest),
                  .provider_build_digest = std::move(*build),
                  .projection_profile_digest = std::move(profile->digest),
                  .operation_id = {}};
  // This is assigned after the aggregate is built, so new_operation_id reads the digest already
  // moved into measure and not the moved-from local.
  measure.operation_id = new_operation_id(measure.expected_target_digest);
  return measure;
}

// Step 8: the slot a restore returns to, named in the effect from here on.
ProviderResult<RestoreBinding> bind_restore_slot(const std::string& target, ApplyEffect& effect) {
  auto opened = open_target_state(target);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto* restore = std::get_if<RestoreEffect>(&effect);
  // Only a RestoreEffect carries a slot to return to; a restore with any other effect is refused.
  if (restore == nullptr) {
    return refusal(ProviderErrorCode::provider_unavailable, "a restore effect is required to plan a restore");
  }
  std::optional<std::string_view> named;
  if (restore->backup_ref) named = *restore->backup_ref;
  // When no backup is named, select_restore_slot chooses the slot. The chosen reference is then
  // checked, loaded from the pool and planned against the target, which gives the restore digest.
  auto chosen = select_restore_slot(opened->pool, named);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto reference = check_backup_reference(chosen->backup_ref);
  if (!reference) return std::unexpected(to_provider_error(std::move(reference.error())));
  auto loaded = load_slot(opened->pool.path, *reference);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  auto digest = plan_restore_payload(loaded->payload, loaded->record, opened->target.path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The chosen reference is written back into the effect. The apply step therefore restores the
  // very slot the plan names, even when the user named none.
  restore->backup_ref = chosen->backup_ref;
  return RestoreBinding{chosen->backup_ref, std::move(*digest)};
}

// This adapter is handed to check_capture_mode. It keeps only the snapshot of measure_native_state
// and turns its error into a provider error.
ProviderResult<NativeSnapshot> measure_native_snapshot(const std::string& target, TargetScope scope) {
  auto measured = measure_native_state(target, scope);
  if (!measured) return std::unexpected(to_provider_error(std::move(measured.error())));
  return std::move(measured->snapshot);
}

// The restore binding changes effect before effect is moved into the apply request, so it must run
// first. The plan is validated and digested before the apply request is built from the encoded
// artifact.
ProviderResult<json::Value> plan_then_apply(const std::string& target, OperationKind operation, ApplyEffect effect,
                                            Applied applied) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto measure = measure_target(target, operation);
  if (!measure) return std::unexpected(std::move(measure.error()));
  std::optional<RestoreBinding> restore;
  if (operation == OperationKind::restore) {
    auto bound = bind_restore_slot(target, effect);
    if (!bound) return std::unexpected(std::move(bound.error()));
    restore = std::move(*bound);
  }
  auto opened = open_target_state(target);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::optional<std::string_view> restore_ref;
  if (restore) restore_ref = restore->backup_ref;
  auto capture = check_capture_mode(measure->managed.target.path, TargetScope::none, operation, std::nullopt,
                                    restore_ref, opened->pool, measure_native_snapshot);
  if (!capture) return std::unexpected(std::move(capture.error()));

  const std::string canonical_target = lossy_utf8(measure->managed.target.path);
  // The expiry is derived from the current wall-clock time when the plan is built.
  const std::string expires_at = compute_plan_expiry(std::chrono::system_clock::now());
  PlanRequest plan;
  plan.provider_id = descriptor.provider_id;
  plan.provider_version = descriptor.provider_version;
  plan.provider_build_digest = measure->provider_build_digest;
  // The release digest is set to the build digest.
  plan.provider_release_digest = measure->provider_build_digest;
  plan.operation_id = measure->operation_id;
  plan.operation = operation;
  plan.canonical_target = canonical_target;
  plan.expected_target_digest = measure->expected_target_digest;
  plan.projection_profile_digest = measure->projection_profile_digest;
  if (restore) {
    plan.backup_ref = restore->backup_ref;
    plan.restore_target_digest = restore->restore_target_digest;
  }
  plan.native_capture = std::move(*capture);
  plan.expires_at = expires_at;
  std::optional<std::string_view> setup_name;
  // describe_effects gets a setup name only when the applied record carries a setup id.
  if (applied.setup_id) setup_name = *applied.setup_id;
  plan.effects = describe_effects(effect, setup_name);
  auto artifact = validate_plan_request(std::move(plan));
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  auto plan_digest = digest_plan_artifact(*artifact);
  if (!plan_digest) return std::unexpected(std::move(plan_digest.error()));

  // The apply request repeats the plan's operation id and target digest, and adds the digest of
  // the validated artifact it also carries encoded.
  ApplyRequest request;
  request.operation_id = measure->operation_id;
  request.plan_digest = std::move(*plan_digest);
  request.expected_target_digest = measure->expected_target_digest;
  request.applied = std::move(applied);
  request.plan = encode_plan_artifact(*artifact);
  request.effect = std::move(effect);
  request.target_scope = TargetScope::none;
  request.operation = operation;
  // The request carries the command that recover_operation_command gives for this target.
  request.recovery_command = recover_operation_command(target);
  return execute_plan(target, request);
}

}  // namespace

// Every failure passes through name_forward_removal. Refusals other than the forward-contributions
// one come back unchanged; that one gets a shell line that plans and applies a forward remove.
ProviderResult<json::Value> plan_and_apply_operation(const std::string& target, OperationKind operation,
                                                     ApplyEffect effect, Applied applied) {
  auto result = plan_then_apply(target, operation, std::move(effect), std::move(applied));
  if (!result) return std::unexpected(name_forward_removal(target, std::move(result.error())));
  return result;
}

// This yields "(none)" when the result is not an object, lacks backup_ref, or holds a non-string
// there.
std::string recorded_backup_ref(const json::Value& result) {
  const json::Value* member = result.is_object() ? result.get("backup_ref") : nullptr;
  if (member != nullptr && member->is_string()) return member->as_string();
  return "(none)";
}

}  // namespace vss::maintenance
