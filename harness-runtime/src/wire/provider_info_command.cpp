// Not carried by this build yet: answered with a plain refusal.
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_provider_info(ProviderInfoRequest) { return std::unexpected(not_available(ProviderCommand::provider_info)); }

}  // namespace vss::wire
