// What a report says while a target waits for recovery: the text planning
// would refuse with, which names the command that resolves it.
#pragma once

#include <optional>
#include <string>

#include "harness_runtime/config/managed_target.hpp"
#include "setup_core/error.hpp"
#include "setup_core/forward/active_operation.hpp"
#include "setup_core/journal/journal_record.hpp"

namespace vss {

// The unfinished operation of the target (a journal, a transaction entry,
// an incomplete backup slot, or a forward operation its forward journal
// holds open), said as the planning preflight says it and ending with the
// command that gets the target out; none when nothing waits. A forward
// journal that cannot be read is said as such, never as nothing pending.
// Only reads: creates nothing, and holds records.lock of the forward
// journal shared only while it reads it.
[[nodiscard]] ProviderResult<std::optional<std::string>> pending_operation(const ManagedTarget& managed);

// The forward journal's open operation, read beneath the target without
// following a link; none without one. A journal that cannot be read is the
// recovery_required refusal naming it.
[[nodiscard]] ProviderResult<std::optional<forward::ActiveOperation>> open_forward_operation(
    const ManagedTarget& managed);

// planning's refusal while the forward journal holds an operation open
// that journal.json does not name (its apply stopped before publishing it):
// the operation and the command that ends it. A journal that cannot be read
// is left to the forward road, which opens it for writing.
[[nodiscard]] ProviderResult<void> refuse_open_forward_operation(const ManagedTarget& managed);

// The open forward operation as journal.json would have recorded it, had
// its apply lived to publish it.
[[nodiscard]] Journal journal_of_forward_operation(const forward::ActiveOperation& operation);

}  // namespace vss
