// The first step of every forward configuration command: proving that the
// approved plan is exactly the forward plan this build would have issued for
// this target and this command line, and taking from it the request that the
// forward journal records. Nothing is opened for writing here.
#pragma once

#include <optional>
#include <string_view>

#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/fs/target.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// The request of one forward operation is the journal's admission: one type,
// so that what is bound here is byte for byte what the journal compares.
using ForwardRequest = forward::Admission;

struct ForwardBinding {
  ValidatedTarget target;
  ForwardRequest request;
};

// What a forward command names besides its plan.
struct ForwardCommand {
  std::string_view target;  // the --target text
  const json::Value& plan;  // its digest already checked
  std::string_view plan_digest;
  std::string_view provider_release_digest;
  const std::optional<BundleReference>& bundle;
};

// The validated target and the request, or the first failing check: the
// target's own refusal, the forward refusal for a plan that differs from the
// expected binding or carries any member a forward plan does not, the
// operation reader's refusal, "the plan artifact has no {}".
[[nodiscard]] ProviderResult<ForwardBinding> check_forward_binding(const ProviderDescriptor& descriptor,
                                                                   const ForwardCommand& command);

// The forward refusal unless the target's recorded configuration ownership
// is unambiguous; a provider state file that cannot be read keeps its own
// refusal.
[[nodiscard]] ProviderResult<void> check_ownership_unambiguous(const ProviderDescriptor& descriptor,
                                                               const std::string& canonical_target);

// The plan's "target_scope" when it is "project" or "user_root", else none.
[[nodiscard]] TargetScope forward_plan_scope(const json::Value& plan);

}  // namespace vss
