// The one entry of provider protocol v3: runs one request and returns its
// reply object, or a ProviderError (a refusal, or a declaration error).
#pragma once

#include "provider_v3/argv/protocol_request.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::wire {

// Dispatches on the request's form at once; no check is common to all
// commands. A launch that succeeds replaces the process and never returns.
[[nodiscard]] ProviderResult<json::Value> execute_protocol_command(ProtocolRequest request);

}  // namespace vss::wire
