// The target digest the maintenance reports show: the tree digest of the
// validated target over the given roots, the state directory and the
// preserved names left out.
#pragma once

#include <string>
#include <vector>

#include "harness_runtime/config/managed_target.hpp"
#include "setup_core/error.hpp"

namespace vss::maintenance {

[[nodiscard]] ProviderResult<std::string> measure_report_digest(const ManagedTarget& managed,
                                                                const std::vector<std::string>& roots);

}  // namespace vss::maintenance
