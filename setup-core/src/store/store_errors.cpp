#include "setup_core/store/store_errors.hpp"

#include <cerrno>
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

namespace {

// Failures that come from the system or the disk rather than from what the
// prefix holds: said in the system's words. A name missing, taken or a link
// where a directory was recorded stays the inconsistency it shows.
bool is_system_failure(int os_error) {
  switch (os_error) {
    case ENOSPC: case EDQUOT: case EROFS: case EPERM: case EACCES: case EIO: case EFBIG:
    case EMFILE: case ENFILE: case ENOMEM: case ENOTDIR: case EISDIR:
      return true;
    default:
      return false;
  }
}

}  // namespace

RuntimeError software_store_error(StoreFault cause) {
  if (is_system_failure(cause.os_error)) {
    std::string message = std::string(kSoftwareSystemCallMessage) + cause.description +
                          "; recorded objects were preserved";
    return RuntimeError(RuntimeErrorKind::recovery_required, std::move(message), std::move(cause));
  }
  return RuntimeError(RuntimeErrorKind::recovery_required, std::string(kSoftwareStoreMessage), std::move(cause));
}

RuntimeError with_system_cause(RuntimeError error) {
  if (error.message != kStoreIdentityMessage || !error.source || !is_system_failure(error.source->os_error)) {
    return error;
  }
  error.message += ": " + describe_os_error(error.source->os_error);
  return error;
}

}  // namespace vss::store
