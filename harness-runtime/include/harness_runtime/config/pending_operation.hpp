// What a report says while a target waits for recovery: the text planning
// would refuse with, which names the command that resolves it.
#pragma once

#include <optional>
#include <string>

#include "harness_runtime/config/managed_target.hpp"
#include "setup_core/error.hpp"

namespace vss {

// The unfinished operation of the target (a journal, a transaction entry or
// an incomplete backup slot), said as the planning preflight says it and
// ending with the command that gets the target out; none when nothing waits.
// Only reads: takes no lock and creates nothing.
[[nodiscard]] ProviderResult<std::optional<std::string>> pending_operation(const ManagedTarget& managed);

}  // namespace vss
