/*
 * Builds the readable plan for software install, update and remove. It checks the requested
 * version against the pin, inspects what the prefix already holds, and lists the effects in order,
 * plus the single platform artifact for install and update. The inspector is a parameter so the
 * inspection can be substituted; the four-argument overload passes inspect_software_prefix.
 * Removal needs no platform build, and update is refused on an empty prefix before any build is
 * selected.
 */
#include "harness_runtime/software/plan_description.hpp"

#include <string>

#include "harness_runtime/software/pinned_version.hpp"
#include "harness_runtime/software/platform_build.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "setup_core/fs/path_text.hpp"

namespace vss::software {
namespace {

// The paths the steps name, as text: a prefix's bytes that are not UTF-8
// are replaced.
struct StepPaths {
  std::string version_tree;  // prefix/version
  std::string command;       // prefix/bin/program
  std::string program;       // prefix/version/program (a bare executable)
};

// command is joined from entry_point, which describe_software_plan passes as "bin/<program>".
// program is joined from the raw version tree before its bytes are converted. Example: prefix
// /opt/x, version 1.2 and program tool give /opt/x/1.2, /opt/x/bin/tool and /opt/x/1.2/tool.
StepPaths step_paths(std::string_view prefix, const SoftwarePin& pin, std::string_view entry_point) {
  const std::string version_tree = join_path(prefix, pin.version);
  return StepPaths{.version_tree = lossy_utf8(version_tree),
                   .command = lossy_utf8(join_path(prefix, entry_point)),
                   .program = lossy_utf8(join_path(version_tree, pin.program))};
}

std::string join_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

std::vector<std::string> removal_effects(const SoftwarePin& pin, const StepPaths& paths,
                                         const PrefixInspection& inspected) {
  const std::string version(pin.version);
  // The first two effects are always the version tree and the command entry, whatever the
  // inspection found.
  std::vector<std::string> effects{
      "remove " + paths.version_tree + ", the " + version + " tree this provider installed",
      "remove " + paths.command,
  };
  std::vector<std::string> others;
  // Versions in the prefix other than the pinned one are only reported as left in place; no effect
  // removes them.
  for (const std::string& name : inspected.versions)
    if (name != pin.version) others.push_back(name);
  if (!others.empty()) {
    effects.push_back("leave " + join_names(others) + " in place: this build pins " + version +
                      " and does not decide about versions it does not pin");
  }
  return effects;
}

// At most one sentence about what the prefix already holds.
std::optional<std::string> opening_effect(const SoftwarePin& pin, const PrefixInspection& inspected) {
  const std::string version(pin.version);
  // The order of checks sets priority: the pinned version already present wins over a current
  // entry point, which wins over unnamed versions. An empty inspection gives no sentence.
  for (const std::string& name : inspected.versions)
    if (name == pin.version) return "replace " + version + ", which is already installed";
  if (inspected.current) {
    return "move " + std::string(pin.program) + " from " + *inspected.current + " to " + version + ", keeping " +
           *inspected.current + " where it is";
  }
  if (!inspected.versions.empty())
    return "install " + version + " beside " + join_names(inspected.versions) + ", which no entry point names";
  return std::nullopt;
}

std::vector<std::string> installation_effects(const SoftwarePin& pin, const PinnedArtifact& build,
                                              const StepPaths& paths, const PrefixInspection& inspected) {
  std::vector<std::string> effects;
  if (auto opening = opening_effect(pin, inspected)) effects.push_back(std::move(*opening));
  effects.push_back("download " + std::string(build.url) + " (" + std::to_string(build.byte_length) +
                    " bytes) in the operation's own download phase");
  effects.push_back("check those bytes against " + std::string(build.sha256));
  // An executable artifact is placed as the bare program file; any other kind is extracted into
  // the version tree, where build.member is the program.
  if (build.kind == ArtifactKind::executable) {
    effects.push_back("place them as " + paths.program);
  } else {
    effects.push_back("extract them into " + paths.version_tree + ", whose " + std::string(build.member) +
                      " is the program");
  }
  // The command entry point is listed last, after the program is in place.
  effects.push_back("point " + paths.command + " at it");
  return effects;
}

SoftwareArtifact plan_artifact(const PinnedArtifact& build, std::string entry_point) {
  return SoftwareArtifact{.platform = std::string(build.platform),
                          .url = std::string(build.url),
                          .sha256 = std::string(build.sha256),
                          .byte_length = build.byte_length,
                          .entry_point = std::move(entry_point)};
}

}  // namespace

ProviderResult<SoftwarePlanDescription> describe_software_plan(const SoftwarePin& description_pin,
                                                               std::string_view prefix, OperationKind operation,
                                                               std::optional<std::string_view> software_version,
                                                               const PrefixInspector& inspect) {
  // Any operation other than the three software ones is refused before the pin or prefix is looked
  // at.
  if (operation != OperationKind::software_install && operation != OperationKind::software_update &&
      operation != OperationKind::software_remove) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   std::string(display_operation_kind(operation)) + " is not a software operation");
  }
  auto pin = check_pinned_version(description_pin, software_version);
  if (!pin) return std::unexpected(std::move(pin.error()));

  const std::string entry_point = "bin/" + std::string(pin->program);
  const StepPaths paths = step_paths(prefix, *pin, entry_point);
  // The inspection runs for all three operations, removal included, since removal_effects reports
  // the other versions it leaves.
  const PrefixInspection inspected = inspect(std::string(prefix), std::string(pin->program));

  if (operation == OperationKind::software_remove) {
    return SoftwarePlanDescription{
        .artifacts = {}, .effects = removal_effects(*pin, paths, inspected), .version = std::string(pin->version)};
  }
  // Update needs some installed version, pinned or not; an empty versions list means there is
  // nothing to update.
  if (operation == OperationKind::software_update && inspected.versions.empty()) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   "there is no " + std::string(pin->program) + " under " + lossy_utf8(prefix) +
                       " to update; software_install is the operation that puts one there");
  }
  auto build = select_platform_build(*pin, build_platform_os, build_platform_arch);
  if (!build) return std::unexpected(to_provider_error(std::move(build.error())));

  // Exactly one artifact, the platform build, carrying the same entry point the effects name.
  return SoftwarePlanDescription{.artifacts = {plan_artifact(**build, entry_point)},
                                 .effects = installation_effects(*pin, **build, paths, inspected),
                                 .version = std::string(pin->version)};
}

ProviderResult<SoftwarePlanDescription> describe_software_plan(const SoftwarePin& pin, std::string_view prefix,
                                                               OperationKind operation,
                                                               std::optional<std::string_view> software_version) {
  return describe_software_plan(pin, prefix, operation, software_version, inspect_software_prefix);
}

}  // namespace vss::software
