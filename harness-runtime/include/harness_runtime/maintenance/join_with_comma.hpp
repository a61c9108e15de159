// Joins texts for messages that list several names.
#pragma once

#include <span>
#include <string>

namespace vss {

// The texts in order with ", " between them; no texts give the empty text.
[[nodiscard]] std::string join_with_comma(std::span<const std::string> texts);

}  // namespace vss
