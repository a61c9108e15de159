// apply-operation of a forward plan: a configuration change made in place
// without a backup, journaled in the target's forward journal and always
// completed forward. Running the same command again resumes whatever an
// interrupted run left; --prepare records the operation and stops before its
// first effect; --cancel ends an operation whose effects have not started.
#pragma once

#include <optional>
#include <string>

#include "harness_runtime/wire/forward/forward_binding.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/target.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// The stored outcome of the completed operation ("verified"), or a refusal.
[[nodiscard]] ProviderResult<json::Value> apply_forward_configuration(const ProviderDescriptor& descriptor,
                                                                      const ForwardCommand& command);

// The prepared reply (or a completed operation's outcome), or a refusal.
[[nodiscard]] ProviderResult<json::Value> prepare_forward_configuration(const ProviderDescriptor& descriptor,
                                                                        const ForwardCommand& command);

// The cancel outcome, or a refusal; an operation whose effects may have
// started is the forward journal error.
[[nodiscard]] ProviderResult<json::Value> cancel_forward_configuration(const ProviderDescriptor& descriptor,
                                                                       const ForwardCommand& command);

// What recover-operation made of a forward operation: the phase the journal
// had it in and the outcome it ended with.
struct ResolvedForwardOperation {
  ForwardRequest request;
  std::string phase;  // "prepared", "applying", "finishing", "completed" or "cancelled"
  json::Value outcome;
};

// recover-operation's part in the target's forward journal, under its lock:
// the operation open there, or else the one `named` (journal.json's), is
// ended from what the journal recorded, with no plan and no bundle. One only
// prepared is withdrawn and no file is touched; one whose effects began is
// finished, as the same apply would finish it; one completed or cancelled
// has what it left cleared. Absent when the journal knows no such operation.
[[nodiscard]] ProviderResult<std::optional<ResolvedForwardOperation>> resolve_forward_operation(
    const ProviderDescriptor& descriptor, const ValidatedTarget& target, const std::optional<ForwardRequest>& named);

// "the exact forward configuration operation was cancelled", stale.
[[nodiscard]] ProviderError cancelled_refusal();

}  // namespace vss
