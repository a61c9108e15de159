/*
 * Computes the same write set an apply would, without a journal, to describe a forward install or
 * withdraw before it runs. Both planners pass the home-target guard and the ownership check, load
 * the recorded written paths, and observe paths directly under the target. The install planner
 * only needs the computation to succeed and then returns fixed text; the withdraw planner turns
 * each computed change into one effect line.
 */
#include "harness_runtime/wire/forward/forward_planning.hpp"

#include <utility>

#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/target_guards.hpp"
#include "harness_runtime/wire/forward/forward_binding.hpp"
#include "harness_runtime/wire/forward/forward_writes.hpp"
#include "setup_core/forward/observation.hpp"

namespace vss {
namespace {

// Steps shared by both planners: the guards, the recorded written paths and
// the change set observed beneath the target by path, the target's identity
// checked around each observation.
ProviderResult<ForwardWrites> compute_planned_writes(const ProviderDescriptor& descriptor, const std::string& target,
                                                     const std::optional<ForwardBundle>& bundle, TargetScope scope) {
  // Any failed guard ends planning with that guard's error.
  if (auto home = refuse_configuration_home_target(descriptor, target, scope); !home) {
    return std::unexpected(std::move(home.error()));
  }
  if (auto unambiguous = check_ownership_unambiguous(descriptor, target); !unambiguous) {
    return std::unexpected(std::move(unambiguous.error()));
  }
  auto recorded = load_recorded_ownership(descriptor, target, scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Paths are read straight from the target directory, since planning records nothing in the
  // journal.
  const TargetObserver observe = [&target](std::string_view path) {
    return forward::observe_directory_file(target, path);
  };
  return compute_forward_writes(descriptor, target, observe, bundle, *recorded, scope);
}

}  // namespace

ProviderResult<std::string> plan_forward_install(const ProviderDescriptor& descriptor, const std::string& target,
                                                 const BundleReference& reference,
                                                 const bundle::VerifiedBundle& verified, TargetScope scope) {
  // The computed writes serve only to surface refusals; the returned text is the same for every
  // install.
  auto writes =
      compute_planned_writes(descriptor, target, ForwardBundle{.reference = reference, .verified = verified}, scope);
  if (!writes) return std::unexpected(std::move(writes.error()));
  return std::string("retain desired bytes until forward recovery completes; create no configuration backup");
}

ProviderResult<std::vector<std::string>> plan_withdraw(const ProviderDescriptor& descriptor, const std::string& target,
                                                       TargetScope scope) {
  auto writes = compute_planned_writes(descriptor, target, std::nullopt, scope);
  if (!writes) return std::unexpected(std::move(writes.error()));
  // The general line always comes first. Example: two changes, one keeping content and one
  // removing a file, give three effects.
  std::vector<std::string> effects{"withdraw recorded configuration without creating a backup"};
  for (const forward::ForwardChange& change : writes->changes) {
    effects.push_back(change.after ? "withdraw owned content and retain the remaining bytes at " + change.path
                                   : "remove the recorded file " + change.path);
  }
  return effects;
}

}  // namespace vss
