// The guards a configuration change passes before anything of the target is
// captured or changed, shared by planning and the plan executor. They only
// read.
#pragma once

#include <string>
#include <string_view>

#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"

namespace vss {

// The refusal of a change a backup could not put back: a caller of the
// protocol parses it, so it is matched and extended, never reworded.
inline constexpr std::string_view kForwardContributionsMessage =
    "this target has structured contributions that require forward recovery";

// Passes while the written-fields ledger records only paths with the
// extension json (whole-file ownership is what a backup can put back).
// Refuses a ledger recording any other path with unsupported_operation, a
// ledger that does not read as an object of string arrays with stale, and a
// ledger that cannot be read through to_provider_error. An absent ledger
// passes.
[[nodiscard]] ProviderResult<void> require_whole_file_ownership(const std::string& target);

// Refuses (unsupported_native_surface) a target that looks like another
// product's configuration home: no provider state file, no namespace of the
// scope's owned surface, and one or more of the description's marker entries,
// named in list order. Passes at once while the description declares no
// markers, as this build's does. Only reads; a failure to read the state file
// or an entry comes back through to_provider_error.
[[nodiscard]] ProviderResult<void> refuse_configuration_home_target(const ProviderDescriptor& descriptor,
                                                                    const std::string& target, TargetScope scope);

}  // namespace vss
