// The software store's one refusal, as the failure value its functions
// return: recovery_required "software record, content or directory identity
// is inconsistent; recorded objects were preserved", without a cause, with
// the store fault that led to it, or with the failed system call's error.
#pragma once

#include <expected>
#include <utility>

#include "setup_core/error.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {

[[nodiscard]] inline std::unexpected<RuntimeError> store_error() {
  return std::unexpected(store::software_store_error());
}

[[nodiscard]] inline std::unexpected<RuntimeError> store_error(store::StoreFault cause) {
  return std::unexpected(store::software_store_error(std::move(cause)));
}

[[nodiscard]] inline std::unexpected<RuntimeError> store_os_error(int os_error) {
  return std::unexpected(software_store_error_from_os(os_error));
}

}  // namespace vss::software
