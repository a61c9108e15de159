/*
 * Sends each protocol request to the run_ function for its kind by visiting the request variant,
 * and builds the error for a command this build lacks.
 */
#include "harness_runtime/wire/execute_protocol_command.hpp"

#include <string>
#include <type_traits>

#include "wire/protocol_commands.hpp"

namespace vss::wire {

// The error text names the command by its display name.
ProviderError not_available(ProviderCommand command) {
  return not_available_in_this_build(display_provider_command(command));
}

ProviderResult<json::Value> execute_protocol_command(ProtocolRequest request) {
  return std::visit(
      [](auto&& form) -> ProviderResult<json::Value> {
        using Form = std::decay_t<decltype(form)>;
        // Each listed alternative goes to its own runner; any alternative not listed, whatever it
        // is, goes to run_launch, so adding a request kind needs a branch here.
        if constexpr (std::is_same_v<Form, ProviderInfoRequest>) return run_provider_info(std::move(form));
        else if constexpr (std::is_same_v<Form, ValidateBundleRequest>) return run_validate_bundle(std::move(form));
        else if constexpr (std::is_same_v<Form, PlanOperationRequest>) return run_plan_operation(std::move(form));
        else if constexpr (std::is_same_v<Form, ApplyOperationRequest>) return run_apply_operation(std::move(form));
        else if constexpr (std::is_same_v<Form, RecoverOperationRequest>)
          return run_recover_operation(std::move(form));
        else if constexpr (std::is_same_v<Form, StatusRequest>) return run_status(std::move(form));
        else return run_launch(std::move(form));
      },
      std::move(request));
}

}  // namespace vss::wire
