// The one refusal of forward configuration: whatever check failed (a
// changed file, an ambiguous ownership, a contribution that does not fit its
// host), the caller learns only that the approved plan no longer matches.
#pragma once

#include <string_view>

#include "setup_core/error.hpp"

namespace vss {

inline constexpr std::string_view kForwardRefusalMessage =
    "forward configuration requires the original bound plan and unchanged owned state";

// The refusal with code stale.
[[nodiscard]] ProviderError forward_refusal();

}  // namespace vss
