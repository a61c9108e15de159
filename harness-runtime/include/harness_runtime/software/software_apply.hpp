// apply-operation of a software plan: the plan bound to this provider, this
// release, this target, its scope and this platform, then to the --prefix
// of the call, and handed to the run or the cancellation. Every refusal of
// the entry leaves the target and the prefix untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::software {

// The software members of an approved plan and the digest it was approved by.
struct SoftwareApplyRequest {
  std::string software_version;
  std::string expected_software_digest;
  std::vector<SoftwareArtifact> software_artifacts;
  std::string operation_id;
  std::string plan_digest;
  OperationKind operation = OperationKind::software_install;
};

// What the target admission reads besides the request.
struct SoftwarePlanContext {
  const json::Value& plan;
  const ProviderDescriptor& descriptor;
  std::string_view target;
};

inline constexpr std::string_view kSoftwareBindingMessage =
    "the software plan does not match this provider, release, target, scope or platform; no software effect was made";

// Refuses (stale) a plan made by another build, for another release,
// target, scope or platform, or carrying a native capture.
[[nodiscard]] ProviderResult<void> check_software_binding(std::string_view target,
                                                          std::string_view provider_release_digest,
                                                          const json::Value& plan);

// The plan's "software_artifacts": none or null is the empty list; entries
// as objects (other members ignored) or five-element arrays.
[[nodiscard]] ProviderResult<std::vector<SoftwareArtifact>> read_software_artifacts(const json::Value& plan);

// REQUIRES: check_software_binding passed. The reply of the run or the
// cancellation with "plan_digest" appended, or the first refusal.
[[nodiscard]] ProviderResult<json::Value> apply_software_operation(const ProviderDescriptor& descriptor,
                                                                   std::string_view target,
                                                                   const std::optional<std::string>& prefix,
                                                                   bool cancel, std::string_view plan_digest,
                                                                   const json::Value& plan,
                                                                   const std::vector<std::string>& artifact_paths);

}  // namespace vss::software
