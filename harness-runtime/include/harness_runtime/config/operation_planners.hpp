// The planners of the configuration operations that read a bundle: install
// and replace, and remove. Each only reads the target and the bundle and
// returns the plan's effect texts (and, for remove, its end states).
#pragma once

#include <string>
#include <vector>

#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"

namespace vss {

// Install and replace: verifies the named bundle under the request's scope
// and describes writing its files. Without a recovery mode a bundle with
// structured contributions is refused (only forward configuration changes a
// shared file key by key).
[[nodiscard]] ProviderResult<std::vector<std::string>> plan_install_from_bundle(const std::string& target,
                                                                                const PlanOperationRequest& request);

// Whether KELVO-VEXLOR-PROVIDER.json is there, of any schema.
enum class ProviderStatePresence : bool { not_present = false, present = true };

// Reads the provider state file; only a file that cannot be read or parsed
// is refused. An absent file or another schema answers not present.
[[nodiscard]] ProviderResult<ProviderStatePresence> read_provider_state_file(const std::string& target);

struct RemovePlan {
  std::vector<std::string> effects;
  std::vector<EndState> end_state;
};

// Remove with a backup first. Without a bundle: two effects and no end
// state, the target unread. With one: the recorded paths the bundle does not
// carry end removed, its files end at the bundle's bytes.
[[nodiscard]] ProviderResult<RemovePlan> plan_remove_with_end_state(const std::string& target,
                                                                    const PlanOperationRequest& request);

}  // namespace vss
