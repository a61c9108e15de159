// The one gate every plan passes before it becomes an artifact: the members a
// request carries must fit its operation.
#pragma once

#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"

namespace vss {

// Checks the request and, when it passes, builds its artifact. Every refusal
// has reason provider_unavailable and names the first check that failed.
// Nothing is written.
[[nodiscard]] ProviderResult<PlanArtifact> validate_plan_request(PlanRequest request);

// "a restore effect is required to plan a restore", provider_unavailable:
// the maintenance road's answer to a restore planned with another effect.
[[nodiscard]] ProviderError missing_restore_effect_error();

}  // namespace vss
