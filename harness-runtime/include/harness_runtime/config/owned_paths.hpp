// The owned relative paths a target's expected digest covers at planning.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "provider_v3/argv/vocabulary.hpp"
#include "setup_core/error.hpp"

namespace vss {

// Lists the owned native surfaces present in a target, sorted: the global
// set when `global` is true, the project set otherwise.
using OwnedSurfaceListing =
    std::function<ProviderResult<std::vector<std::string>>(const std::string& target, bool global)>;

// The recorded written paths, unless a backup finds none recorded: then a
// target without a provider state file gives the owned surfaces present for
// its scope (the global set for user_root and none), and one with a state
// file of any schema gives nothing. A state file that cannot be read is
// refused. Reads only.
[[nodiscard]] ProviderResult<std::vector<std::string>> collect_owned_paths(const std::string& target, TargetScope scope,
                                                                          const std::vector<std::string>& recorded,
                                                                          OperationKind operation,
                                                                          const OwnedSurfaceListing& list_surfaces);

}  // namespace vss
