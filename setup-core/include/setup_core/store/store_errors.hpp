// The errors of held-directory stores, worded once.
#pragma once

#include <string_view>

#include "setup_core/error.hpp"

namespace vss::store {

inline constexpr std::string_view kStoreIdentityMessage =
    "transaction metadata or directory identity is inconsistent";
inline constexpr std::string_view kStoreChangeMessage = "transaction metadata file or held directory changed";
inline constexpr std::string_view kSoftwareStoreMessage =
    "software record, content or directory identity is inconsistent; recorded objects were preserved";
inline constexpr std::string_view kStoreAlreadyOpenMessage = "transaction metadata is already open";
inline constexpr std::string_view kStoreHeldElsewhereMessage = "transaction metadata is held by another process";

// The low-level failure of a store check: a system error (its errno), the
// store change error (no errno, the change text), or an SQLite failure.
// Callers above the store only ever see it as the cause of a RuntimeError.
using StoreFault = ErrorCause;
template <typename T>
using StoreResult = std::expected<T, StoreFault>;
using StoreStatus = std::expected<void, StoreFault>;

[[nodiscard]] StoreFault store_change_fault();
[[nodiscard]] bool is_store_change_fault(const StoreFault& fault);

// recovery_required "transaction metadata or directory identity is inconsistent".
[[nodiscard]] RuntimeError store_identity_error();
[[nodiscard]] RuntimeError store_identity_error(StoreFault cause);
// recovery_required "software record, content or directory identity is
// inconsistent; recorded objects were preserved".
[[nodiscard]] RuntimeError software_store_error();
// The same kind with `cause`. A system call that failed for the system's or
// the disk's reasons (no space, quota, read-only, permission, I/O, not a
// directory, is a directory, out of handles or memory) is no inconsistency:
// it is said in the system's own words, "a system call on the software
// prefix failed: {}; recorded objects were preserved".
[[nodiscard]] RuntimeError software_store_error(StoreFault cause);

inline constexpr std::string_view kSoftwareSystemCallMessage = "a system call on the software prefix failed: ";

// `error` with the system's own words after it when it is the store identity
// error of a system call that failed for the system's or the disk's reasons
// (as above): "transaction metadata or directory identity is inconsistent: No
// space left on device (os error 28)". Any other error is returned as it is.
[[nodiscard]] RuntimeError with_system_cause(RuntimeError error);

}  // namespace vss::store
