// The apply-operation command line that finishes a forward operation, as a
// person types it: the one place its arguments are put in order, for the
// refusals of a forward apply.
#pragma once

#include <optional>
#include <string>

namespace vss {

// Each member is one shell word already, quoted by the caller.
struct ForwardApplyWords {
  struct Bundle {
    std::string bundle;
    std::string bundle_format;
    std::string bundle_digest;
    std::string artifact_digest;
    std::string bundle_size;
  };
  std::string target;
  std::string plan;
  std::string plan_digest;
  std::string provider_release_digest;
  std::optional<Bundle> bundle;
};

// "apply-operation --target {} --json --plan {} --plan-digest {}
// --provider-release-digest {}", then the five bundle options when there is
// a bundle; without --prepare and --cancel.
[[nodiscard]] std::string forward_apply_line(const ForwardApplyWords& words);

}  // namespace vss
