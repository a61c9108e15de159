// The provider state of a target as reinstall and remove read it before
// changing anything.
#pragma once

#include <optional>
#include <string>

#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/target.hpp"

namespace vss::maintenance {

struct RecordedState {
  ValidatedTarget target;
  std::optional<ProviderState> state;  // none: no state file, or one of another schema
};

// validate_target, then the provider state file at the canonical target;
// the first error is the refusal.
[[nodiscard]] ProviderResult<RecordedState> read_recorded_state(const std::string& target);

}  // namespace vss::maintenance
