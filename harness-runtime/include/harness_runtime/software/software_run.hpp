// The run of an admitted software request from the approved plan to its
// outcome, and its cancellation. A request that finished is answered from
// its records, without the lock and without the artifact; one cut short is
// carried on from its records; a cancelled one is refused.
#pragma once

#include <string>
#include <vector>

#include "harness_runtime/software/software_apply.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::software {

[[nodiscard]] ProviderResult<json::Value> run_software_operation(const std::string& prefix,
                                                                 const SoftwareApplyRequest& request,
                                                                 const std::vector<std::string>& artifact_paths,
                                                                 const SoftwarePlanContext& context);

// Only an update or removal with no artifact given; records the request as
// cancelled while none of its effects has started.
[[nodiscard]] ProviderResult<json::Value> cancel_software_operation(const std::string& prefix,
                                                                    const SoftwareApplyRequest& request,
                                                                    std::size_t artifact_count);

}  // namespace vss::software
