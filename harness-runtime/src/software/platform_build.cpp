/*
 * Picks the pinned artifact for an os/arch pair and words the refusal when none fits.
 */
#include "harness_runtime/software/platform_build.hpp"

#include <string>

namespace vss::software {

Result<const PinnedArtifact*> select_platform_build(const SoftwarePin& pin, std::string_view os,
                                                    std::string_view arch) {
  const PinDistribution& distribution = pin.distribution;
  // A delivered pin has no artifacts to choose from, so it is refused with its delivery details
  // whatever the platform.
  if (distribution.form == PinDistribution::Form::delivered) {
    return runtime_error(RuntimeErrorKind::unsupported_operation,
                         std::string(pin.program) + " is delivered by " + std::string(distribution.delivered_by) +
                             ": " + std::string(distribution.delivery_note));
  }
  const std::string platform = std::string(os) + "/" + std::string(arch);
  for (const PinnedArtifact& artifact : distribution.artifacts)
    if (artifact.platform == platform) return &artifact;

  const std::string os_prefix = std::string(os) + "/";
  RuntimeErrorKind kind = RuntimeErrorKind::unsupported_platform;
  std::string published;
  for (const PinnedArtifact& artifact : distribution.artifacts) {
    // If any artifact shares the os, the error kind becomes unsupported_architecture instead of
    // unsupported_platform. Example: linux/arm64 requested with only linux/x86_64 and darwin/arm64
    // published gives unsupported_architecture, and both are listed.
    if (artifact.platform.starts_with(os_prefix)) kind = RuntimeErrorKind::unsupported_architecture;
    if (!published.empty()) published += ", ";
    published += artifact.platform;
  }
  return runtime_error(kind, std::string(pin.program) + " publishes no build for " + platform + "; it publishes " +
                                 published);
}

std::string_view platform_build_member(const SoftwarePin& pin, std::string_view os, std::string_view arch) {
  // Falls back to the first published artifact's member, then to the program name, so a name is
  // returned even when no build fits.
  if (auto selected = select_platform_build(pin, os, arch)) return (*selected)->member;
  const PinDistribution& distribution = pin.distribution;
  if (distribution.form == PinDistribution::Form::published && !distribution.artifacts.empty())
    return distribution.artifacts.front().member;
  return pin.program;
}

}  // namespace vss::software
