// A `transaction` directory in a target's state directory that no
// unfinished forward operation owns: what an interrupted forward apply left
// after its operation was closed, or what someone else put there. Planning
// waits while it is there, so recover-operation clears it.
#pragma once

#include "harness_runtime/config/managed_target.hpp"
#include "setup_core/error.hpp"

namespace vss::wire {

// With no journal.json published and a `transaction` entry present, under
// the target's lock (taken through the forward journal when the target has
// one, which must then show no active operation): clears the entry when it
// is a directory holding only what a forward transaction stages (regular
// files named "guard" or by decimal digits), and answers true. Nothing to
// clear (no entry, or a journal that recovery resolves first) answers false.
// Refuses (recovery_required), changing nothing, while a forward operation
// is unfinished (its apply-operation finishes it) and when the entry holds
// anything else. The lock is released before it returns.
[[nodiscard]] ProviderResult<bool> clear_transaction_leftover(const ManagedTarget& managed);

}  // namespace vss::wire
