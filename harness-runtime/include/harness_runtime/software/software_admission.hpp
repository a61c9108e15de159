// The preconditions a software plan bound, measured again before anything in
// the prefix changes: the plan's expiry, the downloaded file against this
// platform's pinned build, the target and the prefix as planned; and the
// answer a recorded outcome gives. Nothing here writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/software/software_apply.hpp"
#include "provider_v3/info/software_pin.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/software/input/verified_artifact.hpp"
#include "setup_core/software/store/operation_records.hpp"

namespace vss::software {

// This platform's pinned build and the given file, verified and held open.
struct CheckedArtifact {
  const PinnedArtifact* build = nullptr;
  VerifiedArtifact artifact;
};

// nullopt for a removal (which takes no file); else exactly one given file
// matching exactly one planned artifact that is this platform's pinned build.
[[nodiscard]] ProviderResult<std::optional<CheckedArtifact>> check_software_artifacts(
    const SoftwarePin& pin, const SoftwareApplyRequest& request, const std::vector<std::string>& paths);

// The plan's expiry, the scope the target is managed under, and the target
// digest over its recorded paths.
[[nodiscard]] ProviderResult<void> admit_software_target(const SoftwarePlanContext& context);

// The prefix identity digest must be the planned one.
[[nodiscard]] ProviderResult<void> admit_software_prefix(const std::string& prefix, std::string_view expected);

// The verified reply of an installed or removed outcome; a cancelled one is
// refused (stale).
[[nodiscard]] ProviderResult<json::Value> check_software_cancelled(std::string_view prefix, const SoftwarePin& pin,
                                                                   OperationKind operation, const Outcome& outcome);

}  // namespace vss::software
