// Remove planning with a backup: what goes, and which files a named bundle
// leaves behind at its own bytes.
#include <algorithm>

#include "config/bundle_effects.hpp"
#include "harness_runtime/config/operation_planners.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "provider_v3/state/provider_state.hpp"

namespace vss {

// Only presence matters here; a failed load becomes a provider error rather than being read as
// absent.
ProviderResult<ProviderStatePresence> read_provider_state_file(const std::string& target) {
  auto loaded = load_provider_state(target, provider_descriptor().state_file_name);
  if (!loaded) return std::unexpected(to_provider_error(std::move(loaded.error())));
  return std::holds_alternative<ProviderStateLoad::Present>(loaded->outcome) ? ProviderStatePresence::present
                                                                             : ProviderStatePresence::not_present;
}

// Without a bundle the plan carries only the two effects and no end state.
ProviderResult<RemovePlan> plan_remove_with_end_state(const std::string& target,
                                                      const PlanOperationRequest& request) {
  RemovePlan plan;
  plan.effects = {"capture the current target before removing",
                  "only the files this provider recorded writing go; anything else under the same root is left alone"};
  if (!request.bundle) return plan;
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto verified = bundle::open_bundle(descriptor, *request.bundle, request.target_scope);
  if (!verified) return std::unexpected(std::move(verified.error()));
  // A bundle that carries a contribution is refused before any recorded ownership is read.
  if (carries_contribution(*verified)) return std::unexpected(contribution_needs_forward_error());
  auto recorded = load_recorded_ownership(descriptor, target, request.target_scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Each recorded path the bundle does not carry ends removed; recorded {a, b} with a bundle
  // carrying {b} gives a removed end state for a only, while b gets its final bytes below.
  for (const std::string& path : *recorded) {
    if (!verified->files.contains(path)) plan.end_state.push_back(new_removed_end_state(path));
  }
  // Each carried file must be declared in the manifest; its end state points at "files/<path>"
  // within the bundle, with the manifest's digest and byte length.
  for (const auto& [path, file] : verified->files) {
    const auto& declared = verified->manifest.files;
    const auto found = std::ranges::find(declared, path, &bundle::BundleFile::path);
    if (found == declared.end()) {
      return refusal(ProviderErrorCode::digest_mismatch,
                     "the bundle carries " + path + " and its manifest does not declare it");
    }
    plan.end_state.push_back(new_final_bytes_end_state(path, "files/" + path, found->digest, found->byte_length));
  }
  // The count comes first, then the names of the same files are appended.
  plan.effects.push_back("leave " + std::to_string(verified->files.size()) +
                         " declared files behind at the bytes the bundle carries");
  append_named_paths(plan.effects, verified->files, "leave");
  return plan;
}

}  // namespace vss
