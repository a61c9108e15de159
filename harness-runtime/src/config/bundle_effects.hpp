// What install, replace and remove planning share about a verified bundle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/bundle/verification.hpp"
#include "setup_core/error.hpp"

namespace vss {

// Whether any declared file carries a structured contribution.
[[nodiscard]] bool carries_contribution(const bundle::VerifiedBundle& bundle);

// "assembled contributions require explicit forward configuration
// recovery", unsupported_operation.
[[nodiscard]] ProviderError contribution_needs_forward_error();

// "{verb} {path}" for each of the first 16 payload paths in byte order.
void append_named_paths(std::vector<std::string>& effects, const bundle::VerifiedFiles& files, std::string_view verb);

}  // namespace vss
