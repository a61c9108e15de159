// The pin a software request works with: the current pin, or the previous
// one when the request names its version.
#pragma once

#include <optional>
#include <string_view>

#include "provider_v3/info/software_pin.hpp"
#include "setup_core/error.hpp"

namespace vss::software {

// No version, or the current pin's version, answers the pin itself; the
// previous pin's version answers a pin with that version and the previous
// published rows, program and previous unchanged. Any other text is refused
// (unsupported_operation) naming the versions this build pins.
// REQUIRES: the pin's texts and tables outlive the answer, which borrows them.
[[nodiscard]] ProviderResult<SoftwarePin> check_pinned_version(const SoftwarePin& pin,
                                                               std::optional<std::string_view> requested);

}  // namespace vss::software
