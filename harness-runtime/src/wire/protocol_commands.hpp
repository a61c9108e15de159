// One function per protocol command; execute_protocol_command calls the one
// of the request's form. A command is wired in by giving its function a
// body in a file of its own (see provider_info_command.cpp and the others).
#pragma once

#include <string_view>

#include "provider_v3/argv/protocol_request.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::wire {

[[nodiscard]] ProviderResult<json::Value> run_provider_info(ProviderInfoRequest request);
[[nodiscard]] ProviderResult<json::Value> run_validate_bundle(ValidateBundleRequest request);
[[nodiscard]] ProviderResult<json::Value> run_plan_operation(PlanOperationRequest request);
[[nodiscard]] ProviderResult<json::Value> run_apply_operation(ApplyOperationRequest request);
[[nodiscard]] ProviderResult<json::Value> run_recover_operation(RecoverOperationRequest request);
[[nodiscard]] ProviderResult<json::Value> run_status(StatusRequest request);
[[nodiscard]] ProviderResult<json::Value> run_launch(LaunchRequest request);

// The refusal of a command this build does not carry yet:
// "{} is not available in this build" (the command word), provider_unavailable.
[[nodiscard]] ProviderError not_available(ProviderCommand command);

}  // namespace vss::wire
