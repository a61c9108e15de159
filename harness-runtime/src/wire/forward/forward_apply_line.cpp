/*
 * Builds the one-line apply-operation command text from the forward words; the five bundle options
 * follow the fixed options only when a bundle is present.
 */
#include "harness_runtime/wire/forward/forward_apply_line.hpp"

namespace vss {

std::string forward_apply_line(const ForwardApplyWords& words) {
  std::string line = "apply-operation --target " + words.target + " --json --plan " + words.plan +
                     " --plan-digest " + words.plan_digest + " --provider-release-digest " +
                     words.provider_release_digest;
  // Without a bundle, the line ends after the release digest.
  if (words.bundle) {
    line += " --bundle " + words.bundle->bundle + " --bundle-format " + words.bundle->bundle_format +
            " --bundle-digest " + words.bundle->bundle_digest + " --artifact-digest " +
            words.bundle->artifact_digest + " --bundle-size " + words.bundle->bundle_size;
  }
  return line;
}

}  // namespace vss
