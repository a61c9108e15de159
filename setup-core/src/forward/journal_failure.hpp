// Shorthands for returning the forward journal error from a Result.
#pragma once

#include <expected>
#include <string>

#include "setup_core/forward/journal_error.hpp"

namespace vss::forward::detail {

[[nodiscard]] inline std::unexpected<RuntimeError> io_failure(int os_error) {
  return std::unexpected(attach_io_cause(new_forward_journal_error(), os_error));
}

[[nodiscard]] inline std::unexpected<RuntimeError> check_failure(std::string why) {
  return std::unexpected(forward_journal_error_because(std::move(why)));
}

}  // namespace vss::forward::detail
