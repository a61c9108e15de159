// The path rule of stored records: a relative path that stays where it is
// joined, whatever directory a later reader joins it to.
#pragma once

#include <string_view>

#include "setup_core/error.hpp"

namespace vss {

// Succeeds for a non-empty text without a backslash or a control character
// (U+0000 to U+001F, U+007F) whose '/'-separated
// segments are none of "", "." and "..". Otherwise "invalid relative path in
// a durable record: {}" (the text quoted), kind integrity_mismatch.
[[nodiscard]] Status check_durable_path(std::string_view text);

}  // namespace vss
