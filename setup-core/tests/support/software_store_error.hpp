// The message of every refusal that finds the software store damaged or
// unreadable, as the tests expect it.
#pragma once

#include <string>

#include "setup_core/store/store_errors.hpp"

namespace vss::testing {

inline const std::string kStoreError(store::kSoftwareStoreMessage);

}  // namespace vss::testing
