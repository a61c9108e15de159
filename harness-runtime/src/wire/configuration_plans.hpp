// Step 14 of plan-operation: each operation's own planning, which yields
// the plan's effect texts and the members only that operation carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness_runtime/config/managed_target.hpp"
#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"

namespace vss::wire {

struct OperationPlan {
  std::vector<std::string> effects;
  std::optional<std::string> backup_ref;
  std::optional<std::string> restore_target_digest;
  std::vector<EndState> end_state;
  std::optional<std::string> instruction_path;
  std::optional<std::string> instruction_text;
  std::optional<std::string> instruction_observed_digest;
  std::optional<bool> instruction_observed_present;
};

// REQUIRES: the request passed the forward gate and the option checks.
[[nodiscard]] ProviderResult<OperationPlan> plan_operation_members(const ManagedTarget& managed,
                                                                   const PlanOperationRequest& request);

}  // namespace vss::wire
