// Results of the operating-system layer: a value or the errno of the call
// that failed. Callers word their own messages (see describe_os_error).
#pragma once

#include <expected>

namespace vss::os {

template <typename T>
using OsResult = std::expected<T, int>;
using OsStatus = std::expected<void, int>;

[[nodiscard]] inline std::unexpected<int> os_failure(int error) { return std::unexpected(error); }

}  // namespace vss::os
