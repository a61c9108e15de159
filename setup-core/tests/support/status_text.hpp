// What a call came back with, as the tests compare it: "ok", or the message
// of the error it returned.
#pragma once

#include <string>

#include "setup_core/error.hpp"

namespace vss::testing {

template <typename T>
[[nodiscard]] std::string text(const Result<T>& result) {
  return result ? "ok" : result.error().message;
}
[[nodiscard]] inline std::string text(const Status& status) { return status ? "ok" : status.error().message; }

}  // namespace vss::testing
