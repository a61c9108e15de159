// The way out of a target whose recorded contributions only a forward
// operation can take back (keys written into shared JSON and TOML files): a
// forward remove through the protocol, planned and applied in one shell
// line as a person types it.
#pragma once

#include <string>

#include "setup_core/error.hpp"

namespace vss::maintenance {

// The refusal unchanged unless it is the forward-contributions refusal; that
// one gets, after its own text, the line that plans a forward remove of the
// target into its state directory and applies it.
[[nodiscard]] ProviderError name_forward_removal(const std::string& target, ProviderError error);

// The line: plan-operation of a forward remove (this build's digest as the
// release, a fresh operation id, a day to run it in) written to
// forward-remove.reply in the state directory; when it planned, the plan
// object cut out of the reply into forward-remove.plan and applied with the
// reply's digest; otherwise the reply is shown. Every path is shell-quoted.
// REQUIRES: target is the canonical target path.
[[nodiscard]] ProviderResult<std::string> forward_removal_command(const std::string& target);

}  // namespace vss::maintenance
