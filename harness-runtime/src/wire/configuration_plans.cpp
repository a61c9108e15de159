/*
 * Builds the plan-specific members for one managed target: plan_operation_members switches on the
 * requested operation kind and either writes the effect texts itself or hands the target and
 * request to a helper for that kind. Restore reads the target's backup pool, while remove and
 * reset read the provider state recorded in the target before planning anything. Software and
 * instruction-region planning come from their own planners, whose results are moved into the plan.
 * Any helper's error is returned as the result's error, so a failed step never yields a partial
 * plan.
 */
#include "wire/configuration_plans.hpp"

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/operation_planners.hpp"
#include "harness_runtime/config/restore_slot.hpp"
#include "harness_runtime/instruction_region/instruction_plans.hpp"
#include "harness_runtime/software/software_planning.hpp"
#include "harness_runtime/wire/forward/forward_planning.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/fs/path_text.hpp"
#include "wire/protocol_commands.hpp"

namespace vss::wire {
namespace {

// Chooses a slot from the pool by the requested reference, checks that slot's reference, loads it,
// and lets plan_restore_payload measure it against the target path; the plan records the chosen
// slot's own reference and the digest that step returns.
ProviderResult<OperationPlan> plan_restore(const ManagedTarget& managed, const PlanOperationRequest& request) {
  auto chosen = select_restore_slot(managed.pool, request.backup_ref);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto reference = check_backup_reference(chosen->backup_ref);
  if (!reference) return std::unexpected(to_provider_error(std::move(reference.error())));
  auto loaded = load_slot(managed.pool.path, *reference);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  auto digest = plan_restore_payload(loaded->payload, loaded->record, managed.target.path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  OperationPlan plan;
  plan.effects = {"capture the current target before restoring", "restore the target from " + chosen->backup_ref};
  plan.backup_ref = chosen->backup_ref;
  plan.restore_target_digest = std::move(*digest);
  return plan;
}

// The state file is read only as a gate: its value is dropped, and a read failure refuses the
// remove. Recovery mode plans a withdraw that carries effects alone; otherwise the plan also
// carries the end state the remove leaves.
ProviderResult<OperationPlan> plan_remove(const ManagedTarget& managed, const PlanOperationRequest& request) {
  if (auto state = read_provider_state_file(managed.target.path); !state) return std::unexpected(state.error());
  if (request.recovery_mode) {
    auto effects = plan_withdraw(provider_descriptor(), managed.target.path, request.target_scope);
    if (!effects) return std::unexpected(std::move(effects.error()));
    return OperationPlan{.effects = std::move(*effects)};
  }
  auto planned = plan_remove_with_end_state(managed.target.path, request);
  if (!planned) return std::unexpected(std::move(planned.error()));
  OperationPlan plan;
  plan.effects = std::move(planned->effects);
  plan.end_state = std::move(planned->end_state);
  return plan;
}

ProviderResult<OperationPlan> plan_reset(const ManagedTarget& managed, const PlanOperationRequest& request) {
  auto loaded = load_provider_state(managed.target.path, provider_descriptor().state_file_name);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  // A record that names nothing written (after a remove, or after a restore
  // to before any setup) leaves only the person's own files in the
  // namespaces: nothing there is this provider's to empty.
  const auto* present = std::get_if<ProviderStateLoad::Present>(&loaded->outcome);
  if (present == nullptr || present->state.written_paths.empty()) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   "reset empties declared namespaces whole, and " + lossy_utf8(managed.target.path) +
                       " holds no record of this provider writing here; refused rather than guessing whose files "
                       "those are");
  }
  // A reset plan carries only the notice built from the request's target scope; every other member
  // stays empty.
  OperationPlan plan;
  plan.effects = reset_whole_entries_notice(request.target_scope);
  return plan;
}

// Moves the piece's effects, instruction path, text, observed digest and observed presence into
// the plan; members the piece lacks, such as backup_ref, stay empty.
OperationPlan from_instruction_piece(InstructionPlanPiece piece) {
  OperationPlan plan;
  plan.effects = std::move(piece.effects);
  plan.instruction_path = std::move(piece.instruction_path);
  plan.instruction_text = std::move(piece.instruction_text);
  plan.instruction_observed_digest = std::move(piece.observed_digest);
  plan.instruction_observed_present = piece.observed_present;
  return plan;
}

// Each member the software planner returns is moved into the plan of the same name.
ProviderResult<OperationPlan> plan_software(const PlanOperationRequest& request) {
  auto software = software::plan_software_operation(request);
  if (!software) return std::unexpected(std::move(software.error()));
  return OperationPlan{.effects = std::move(software->effects),
                       .software_prefix = std::move(software->software_prefix),
                       .expected_software_digest = std::move(software->expected_software_digest),
                       .software_version = std::move(software->software_version),
                       .software_artifacts = std::move(software->software_artifacts)};
}

}  // namespace

// Install and replace share bundle planning, and backup needs no reading at all: its single effect
// text names the target.
ProviderResult<OperationPlan> plan_operation_members(const ManagedTarget& managed,
                                                     const PlanOperationRequest& request) {
  const std::string& target = managed.target.path;
  switch (request.operation) {
    case OperationKind::install:
    case OperationKind::replace: {
      auto effects = plan_install_from_bundle(target, request);
      if (!effects) return std::unexpected(std::move(effects.error()));
      return OperationPlan{.effects = std::move(*effects)};
    }
    case OperationKind::backup:
      return OperationPlan{.effects = {"capture " + lossy_utf8(target) + " into a new backup slot"}};
    case OperationKind::restore:
      return plan_restore(managed, request);
    case OperationKind::remove:
      return plan_remove(managed, request);
    case OperationKind::reset:
      return plan_reset(managed, request);
    case OperationKind::software_install:
    case OperationKind::software_update:
    case OperationKind::software_remove:
      return plan_software(request);
    // Launch is a known kind that this provider refuses at planning time instead of reaching the
    // fallback error after the switch.
    case OperationKind::launch:
      return refusal(ProviderErrorCode::unsupported_operation,
                     std::string(display_operation_kind(request.operation)) + " is not declared by this provider");
    case OperationKind::patch_instruction_region: {
      auto piece = plan_patch_instruction_region(target, request);
      if (!piece) return std::unexpected(std::move(piece.error()));
      return from_instruction_piece(std::move(*piece));
    }
    case OperationKind::detach_instruction_region: {
      auto piece = plan_detach_instruction_region(target);
      if (!piece) return std::unexpected(std::move(piece.error()));
      return from_instruction_piece(std::move(*piece));
    }
  }
  // Reached only when the operation value matches no case above, for example a value outside the
  // enumerators.
  return std::unexpected(not_available(ProviderCommand::plan_operation));
}

}  // namespace vss::wire
