// Not carried by this build yet: answered with a plain refusal.
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_validate_bundle(ValidateBundleRequest) { return std::unexpected(not_available(ProviderCommand::validate_bundle)); }

}  // namespace vss::wire
