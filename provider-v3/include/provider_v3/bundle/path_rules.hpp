// The rules every path a bundle declares is held to: short, relative,
// slash-separated, unable to leave the target or to mean something else on
// another operating system, and not named like a credential.
#pragma once

#include <string_view>

#include "setup_core/error.hpp"

namespace vss::bundle {

// Pure function of the text; the first failing rule is the refusal.
[[nodiscard]] ProviderResult<void> check_bundle_path(std::string_view path);

}  // namespace vss::bundle
