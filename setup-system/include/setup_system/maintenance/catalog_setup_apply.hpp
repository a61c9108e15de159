// Writing one setup of the catalog into a target through the in-process
// plan-then-apply: the maintenance install, select and reinstall.
#pragma once

#include <string>

#include "provider_v3/argv/vocabulary.hpp"
#include "setup_core/error.hpp"

namespace vss::maintenance {

// REQUIRES: operation is install or replace. Finds the setup whose id is
// `name` byte for byte, checks its payload, applies it and prints the four
// report lines on standard output. A refusal prints nothing.
[[nodiscard]] ProviderResult<void> apply_catalog_setup(const std::string& target, const std::string& name,
                                                       OperationKind operation);

}  // namespace vss::maintenance
