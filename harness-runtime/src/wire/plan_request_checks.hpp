// The checks of a plan request that read nothing but the request: the
// forward gate, and the option admissions planning runs after the target's
// own checks.
#pragma once

#include "provider_v3/argv/protocol_request.hpp"
#include "setup_core/error.hpp"

namespace vss::wire {

[[nodiscard]] bool is_software_operation(OperationKind operation);

// A request with a recovery mode passes only as "forward" for install or
// replace with a bundle, or remove without one, and with none of the options
// a forward plan cannot bind; otherwise stale.
[[nodiscard]] ProviderResult<void> check_forward_gate(const PlanOperationRequest& request);

// Scope, prefix, software version, instruction section, bundle, permission
// profile and expiry shape, in that order; the first misfit answers.
[[nodiscard]] ProviderResult<void> check_request_options(const PlanOperationRequest& request);

}  // namespace vss::wire
