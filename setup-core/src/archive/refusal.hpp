// What the archive readers answer: bytes that do not hold together are an
// integrity refusal; a destination they cannot write is unavailable state.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "setup_core/error.hpp"

namespace vss::archive {

inline constexpr auto kIntegrity = RuntimeErrorKind::integrity_mismatch;
inline constexpr auto kState = RuntimeErrorKind::state_unavailable;

[[nodiscard]] inline std::unexpected<RuntimeError> refuse(std::string message) {
  return runtime_error(kIntegrity, std::move(message));
}

}  // namespace vss::archive
