/*
 * Decides which paths an operation owns. Recorded paths are returned unchanged unless they are
 * empty and the operation is a backup. An empty backup loads the provider state file: surfaces
 * come from the caller's listing callback only when no state exists, and an existing state yields
 * an empty list.
 */
#include "harness_runtime/config/owned_paths.hpp"

#include <variant>

#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/state/provider_state.hpp"

namespace vss {

ProviderResult<std::vector<std::string>> collect_owned_paths(const std::string& target, TargetScope scope,
                                                            const std::vector<std::string>& recorded,
                                                            OperationKind operation,
                                                            const OwnedSurfaceListing& list_surfaces) {
  if (!recorded.empty() || operation != OperationKind::backup) return recorded;
  auto load = load_provider_state(target, provider_descriptor().state_file_name);
  if (!load) return std::unexpected(to_provider_error(std::move(load.error())));
  if (std::holds_alternative<ProviderStateLoad::Absent>(load->outcome)) {
    // The flag is true for every scope other than project, including none.
    return list_surfaces(target, scope != TargetScope::project);
  }
  return std::vector<std::string>();
}

}  // namespace vss
