// The provider state of a target as reinstall and remove read it before
// changing anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/target.hpp"

namespace vss::maintenance {

struct RecordedState {
  ValidatedTarget target;
  std::optional<ProviderState> state;  // none: no state file
};

// validate_target, then the provider state file at the canonical target;
// the first error is the refusal. A state file of another schema is refused
// as every command refuses it, naming the command that sets it aside.
[[nodiscard]] ProviderResult<RecordedState> read_recorded_state(const std::string& target);

// Nothing, or the recovery_required refusal naming the target's unfinished
// operation and the command that resolves it. Asked where a command would
// answer from the state file alone (none recorded) and so never reach the
// plan executor's own preflight.
[[nodiscard]] ProviderResult<void> require_nothing_pending(const std::string& target);

// How a report or a refusal that answers from the state file names the
// operation that holds the target, after its own text: "An unfinished
// operation holds this target: " and what pending_operation said of it,
// which ends in the command that resolves it.
[[nodiscard]] std::string unfinished_operation_said(std::string_view pending);

}  // namespace vss::maintenance
