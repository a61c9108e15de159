// Not carried by this build yet: answered with a plain refusal.
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_recover_operation(RecoverOperationRequest) { return std::unexpected(not_available(ProviderCommand::recover_operation)); }

}  // namespace vss::wire
