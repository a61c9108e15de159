// What a plan of software_install, software_update or software_remove binds
// of the prefix: the prefix as named, its identity digest as measured now,
// the pinned version in force, the artifact the consumer must bring and the
// steps the operation will take. Reads only.
#pragma once

#include <string>
#include <vector>

#include "provider_v3/argv/protocol_request.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"

namespace vss::software {

struct SoftwarePlanMembers {
  std::string software_prefix;           // the prefix as text
  std::string expected_software_digest;  // the first of the two measurements
  std::string software_version;
  std::vector<SoftwareArtifact> software_artifacts;
  std::vector<std::string> effects;
};

// REQUIRES: the request's operation is a software operation. The prefix is
// measured before and after the description; a prefix that moved in between
// is refused (stale) rather than bound. No prefix is refused
// (provider_unavailable), as are the description's own refusals.
[[nodiscard]] ProviderResult<SoftwarePlanMembers> plan_software_operation(const PlanOperationRequest& request);

}  // namespace vss::software
