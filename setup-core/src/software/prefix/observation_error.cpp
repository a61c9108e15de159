#include "setup_core/software/prefix/observation_error.hpp"

#include <string>

#include "setup_core/os/error_cause.hpp"

namespace vss::software {

RuntimeError prefix_observation_error() {
  return RuntimeError(RuntimeErrorKind::state_unavailable, std::string(kPrefixObservationMessage));
}

RuntimeError prefix_observation_error_from_os(int os_error) {
  return RuntimeError(RuntimeErrorKind::state_unavailable, std::string(kPrefixObservationMessage),
                      os::os_cause(os_error));
}

}  // namespace vss::software
