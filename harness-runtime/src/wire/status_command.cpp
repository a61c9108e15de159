// Not carried by this build yet: answered with a plain refusal.
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_status(StatusRequest) { return std::unexpected(not_available(ProviderCommand::status)); }

}  // namespace vss::wire
