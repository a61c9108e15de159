#include "setup_core/store/store_errors.hpp"

#include <string>

namespace vss::store {

StoreFault store_change_fault() { return StoreFault{0, std::string(kStoreChangeMessage)}; }

bool is_store_change_fault(const StoreFault& fault) {
  return fault.os_error == 0 && fault.description == kStoreChangeMessage;
}

RuntimeError store_identity_error() {
  return RuntimeError(RuntimeErrorKind::recovery_required, std::string(kStoreIdentityMessage));
}

RuntimeError store_identity_error(StoreFault cause) {
  return RuntimeError(RuntimeErrorKind::recovery_required, std::string(kStoreIdentityMessage), std::move(cause));
}

RuntimeError software_store_error() {
  return RuntimeError(RuntimeErrorKind::recovery_required, std::string(kSoftwareStoreMessage));
}

RuntimeError software_store_error(StoreFault cause) {
  if (cause.os_error != 0) {
    std::string message = std::string(kSoftwareSystemCallMessage) + cause.description +
                          "; recorded objects were preserved";
    return RuntimeError(RuntimeErrorKind::recovery_required, std::move(message), std::move(cause));
  }
  return RuntimeError(RuntimeErrorKind::recovery_required, std::string(kSoftwareStoreMessage), std::move(cause));
}

}  // namespace vss::store
