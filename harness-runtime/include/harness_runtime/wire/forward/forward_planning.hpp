// Planning of install, replace and remove with --recovery-mode forward: the
// forward change set is computed from the target's present contents with
// the same rules the apply uses, so that its refusals are met at planning;
// the changes are then discarded and only effect texts remain.
#pragma once

#include <string>
#include <vector>

#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/bundle/verification.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"

namespace vss {

// The first effect of a forward install or replace, once its change set was
// computed: "retain desired bytes until forward recovery completes; create
// no configuration backup". Reads only.
[[nodiscard]] ProviderResult<std::string> plan_forward_install(const ProviderDescriptor& descriptor,
                                                               const std::string& target,
                                                               const BundleReference& reference,
                                                               const bundle::VerifiedBundle& verified,
                                                               TargetScope scope);

// The effects of a forward remove: "withdraw recorded configuration without
// creating a backup", then one line per change in change order. Reads only.
[[nodiscard]] ProviderResult<std::vector<std::string>> plan_withdraw(const ProviderDescriptor& descriptor,
                                                                     const std::string& target, TargetScope scope);

}  // namespace vss
