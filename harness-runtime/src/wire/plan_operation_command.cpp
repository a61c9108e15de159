// Not carried by this build yet: answered with a plain refusal.
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_plan_operation(PlanOperationRequest) { return std::unexpected(not_available(ProviderCommand::plan_operation)); }

}  // namespace vss::wire
