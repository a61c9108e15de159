// Not carried by this build yet: answered with a plain refusal.
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_apply_operation(ApplyOperationRequest) { return std::unexpected(not_available(ProviderCommand::apply_operation)); }

}  // namespace vss::wire
