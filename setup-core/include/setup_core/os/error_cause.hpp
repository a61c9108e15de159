// Turning an errno of the OS layer into the cause of a RuntimeError.
#pragma once

#include <string>

#include "setup_core/error.hpp"

namespace vss::os {

// The cause of a failed system call: its errno and "{} (os error {})".
[[nodiscard]] inline ErrorCause os_cause(int error) { return ErrorCause{error, describe_os_error(error)}; }

// A cause that is only a text (no system call failed).
[[nodiscard]] inline ErrorCause text_cause(std::string text) { return ErrorCause{0, std::move(text)}; }

[[nodiscard]] inline std::unexpected<RuntimeError> fail_with_os_error(RuntimeErrorKind kind, std::string message,
                                                                      int error) {
  return std::unexpected(RuntimeError(kind, std::move(message), os_cause(error)));
}

}  // namespace vss::os
