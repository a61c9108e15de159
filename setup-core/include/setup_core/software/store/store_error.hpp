// The software store's one refusal, as the failure value its functions
// return: recovery_required "software record, content or directory identity
// is inconsistent; recorded objects were preserved", without a cause or with
// the store fault that led to it.
#pragma once

#include <expected>
#include <utility>

#include "setup_core/error.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {

[[nodiscard]] inline std::unexpected<RuntimeError> store_error() {
  return std::unexpected(store::software_store_error());
}

[[nodiscard]] inline std::unexpected<RuntimeError> store_error(store::StoreFault cause) {
  return std::unexpected(store::software_store_error(std::move(cause)));
}

}  // namespace vss::software
