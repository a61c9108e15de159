// The provider state a successful configuration apply records at the target
// root: what the target now holds and which plan, build and slot made it so.
#pragma once

#include <string>
#include <string_view>

#include "harness_runtime/config/apply_request.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// What the apply brings to the next state besides the digests and facts.
struct NextStateContext {
  const json::Value& plan;  // the approved plan object, or a null value
  std::string_view plan_digest;
  TargetScope target_scope = TargetScope::none;
};

// The member's text when the plan object has it as a JSON string; otherwise
// "the plan artifact has no {}" (the member name), provider_unavailable.
[[nodiscard]] ProviderResult<std::string> require_plan_field(const json::Value& plan, std::string_view name);

// The next state, with backup_ref absent. previous_verified_identity is the
// identity of the state found at the target (schema 4 only). Every written
// path must be a durable relative path inside the scope's owned namespaces,
// so that the state is one the next apply will read back; otherwise
// unsupported_native_surface and nothing is produced. Reads only.
[[nodiscard]] ProviderResult<ProviderState> next_provider_state(const ProviderDescriptor& descriptor,
                                                                const std::string& target,
                                                                const NextStateContext& context,
                                                                std::string_view precondition_digest,
                                                                std::string_view new_target_digest,
                                                                const Applied& applied);

// next_provider_state for the request, with the captured slot as backup_ref,
// written to the target's provider state file by a staged write. On failure
// the previous file stays as it was.
[[nodiscard]] ProviderResult<void> record_provider_state(const std::string& target, const ApplyRequest& request,
                                                         std::string_view precondition_digest,
                                                         std::string_view new_target_digest,
                                                         const BackupRef& captured_slot, const Applied& applied);

}  // namespace vss
