// Operation ids of the plans that the maintenance road makes itself: no
// consumer names one there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vss {

// "operation_" and the first 24 hexadecimal digits of the content digest of
// "{provider id}:{expected target digest}:{seconds}". Two plans of the same
// target state within one second share an id. Negative seconds count as 0.
[[nodiscard]] std::string operation_id_at(std::string_view provider_id, std::string_view expected_target_digest,
                                          std::int64_t seconds);

// operation_id_at for this provider at the current second of the system
// clock. Cannot fail.
[[nodiscard]] std::string new_operation_id(std::string_view expected_target_digest);

}  // namespace vss
