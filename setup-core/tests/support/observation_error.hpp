// Whether an error is the refusal of a prefix or tree that could not be
// observed.
#pragma once

#include "setup_core/error.hpp"
#include "setup_core/software/prefix/observation_error.hpp"

namespace vss::testing {

[[nodiscard]] inline bool is_observation_error(const RuntimeError& error) {
  return error.kind == RuntimeErrorKind::state_unavailable &&
         error.message.starts_with(software::kPrefixObservationMessage);
}

}  // namespace vss::testing
