/*
 * Guards a software apply request before and after its effect. It checks the supplied artifact
 * against the pin and the plan, and checks that the target and prefix still match the digests the
 * plan recorded. It then turns the outcome into the JSON reply. Each refusal names what differed,
 * and both admission checks word their stale refusal as no effect having been made.
 */
#include "harness_runtime/software/software_admission.hpp"

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/next_provider_state.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/plan_admission.hpp"
#include "harness_runtime/software/platform_build.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "provider_v3/plan/plan_expiry.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/target.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/software/prefix/prefix_identity.hpp"
#include "setup_core/software/store/operation_admission.hpp"

namespace vss::software {
namespace {

std::string count_text(std::size_t count) { return std::to_string(count); }

}  // namespace

ProviderResult<std::optional<CheckedArtifact>> check_software_artifacts(const SoftwarePin& pin,
                                                                        const SoftwareApplyRequest& request,
                                                                        const std::vector<std::string>& paths) {
  const std::string operation(display_operation_kind(request.operation));
  // Removal takes no artifact and yields an empty optional. Install and update must receive
  // exactly one path, and the plan must list exactly one artifact.
  if (request.operation == OperationKind::software_remove) {
    if (!request.software_artifacts.empty() || !paths.empty()) {
      return refusal(ProviderErrorCode::unsupported_operation,
                     "software_remove downloads nothing, so it takes no --software-artifact");
    }
    return std::optional<CheckedArtifact>();
  }
  // The path count is checked before the plan's artifact count, so a wrong number of paths is
  // reported first.
  if (paths.size() != 1) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   operation + " installs the 1 artifact the plan named, and " + count_text(paths.size()) +
                       " were given; pass one --software-artifact per entry, in the plan's order");
  }
  if (request.software_artifacts.size() != 1) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   operation + " installs the 1 artifact the plan named, and the plan listed " +
                       count_text(request.software_artifacts.size()));
  }
  // The build is selected anew for this binary's platform, and the planned artifact is compared to
  // it field by field. The digest comes first and is refused as digest_mismatch with both digests
  // shown; platform, URL, length and entry point follow.
  auto build = select_platform_build(pin, build_platform_os, build_platform_arch);
  if (!build) return std::unexpected(to_provider_error(std::move(build.error())));
  const PinnedArtifact& pinned = **build;
  const SoftwareArtifact& planned = request.software_artifacts.front();
  if (planned.sha256 != pinned.sha256) {
    return refusal(ProviderErrorCode::digest_mismatch, "this plan binds " + std::string(pin.version) +
                                                           " but names " + lossy_utf8(planned.sha256) + "; " +
                                                           std::string(pin.program) + " publishes " +
                                                           std::string(pinned.sha256));
  }
  if (planned.platform != pinned.platform || planned.url != pinned.url || planned.byte_length != pinned.byte_length ||
      planned.entry_point != "bin/" + std::string(pin.program)) {
    return refusal(ProviderErrorCode::digest_mismatch,
                   "the planned software artifact differs from this provider's exact platform artifact");
  }
  // Only after the plan matches is the file at the given path verified against the pinned digest
  // and length; the error's kind chooses the reason code.
  auto verified = verify_artifact(ArtifactExpectation{pinned.sha256, pinned.byte_length}, paths.front());
  if (!verified) {
    return refusal(reason_code_for(verified.error().kind), "the artifact for " + std::string(pin.version) +
                                                               " must match " + std::string(pinned.sha256) + ": " +
                                                               verified.error().message);
  }
  // The returned artifact points into pin's artifact list, so pin must outlive it.
  return std::optional<CheckedArtifact>(CheckedArtifact{&pinned, std::move(*verified)});
}

ProviderResult<void> admit_software_target(const SoftwarePlanContext& context) {
  // Order: expiry, target validation, managed scope, recorded ownership, then a target digest
  // built from the target, its ownership records and the preserved entry names. That digest is
  // compared with the plan's expected_target_digest, and a mismatch is refused as stale.
  if (auto expiry = check_plan_expiry(context.plan); !expiry) return expiry;
  const TargetScope scope = read_plan_target_scope(context.plan);
  auto target = validate_target(context.target, context.descriptor.state_dir_name);
  if (!target) return std::unexpected(to_provider_error(std::move(target.error())));
  if (auto managed = check_managed_scope(context.descriptor, target->path, scope); !managed) return managed;
  auto recorded = load_recorded_ownership(context.descriptor, target->path, scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  auto digest = build_target_manifest(*target, *recorded, preserved_entry_names(context.descriptor));
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  // A missing field ends admission with require_plan_field's error.
  auto expected = require_plan_field(context.plan, "expected_target_digest");
  if (!expected) return std::unexpected(std::move(expected.error()));
  if (*digest != *expected) {
    return refusal(ProviderErrorCode::stale,
                   "the target changed before software operation admission; no software effect was made");
  }
  return {};
}

ProviderResult<void> admit_software_prefix(const std::string& prefix, std::string_view expected) {
  // The prefix digest is computed with kPrefixControlName and must equal expected exactly; any
  // difference is refused as stale.
  auto digest = software_prefix_identity(prefix, kPrefixControlName);
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  if (*digest != expected) {
    return refusal(ProviderErrorCode::stale,
                   "the software prefix changed before operation admission; no software effect was made");
  }
  return {};
}

ProviderResult<json::Value> check_software_cancelled(std::string_view prefix, const SoftwarePin& pin,
                                                     OperationKind operation, const Outcome& outcome) {
  // A cancelled outcome is refused as stale instead of producing a reply.
  if (std::holds_alternative<OutcomeCancelled>(outcome)) {
    return refusal(ProviderErrorCode::stale, "this exact software request was cancelled; no effect was made");
  }
  json::Object reply;
  // In this reply, state is always "verified" and recovered is always an empty array.
  reply.insert("state", json::Value("verified"));
  reply.insert("recovered", json::Value::array());
  reply.insert("operation", json::Value(display_operation_kind(operation)));
  reply.insert("command", json::Value(pin.program));
  reply.insert("version", json::Value(pin.version));
  if (const auto* installed = std::get_if<OutcomeInstalled>(&outcome)) {
    const std::string entry_point = "bin/" + std::string(pin.program);
    std::string executable(prefix);
    // A slash is added only when prefix lacks one. Example: prefix /opt/x and prefix /opt/x/ both
    // give /opt/x/bin/tool.
    if (!executable.ends_with('/')) executable += '/';
    executable += entry_point;
    reply.insert("entry_point", json::Value(entry_point));
    reply.insert("executable", json::Value(lossy_utf8(executable)));
    // files and kept_aside appear only with an installed outcome.
    reply.insert("files", json::Value::unsigned_integer(installed->files));
    if (installed->kept_aside) {
      // What the installation found changed: the version tree as <version>
      // and the command's bin entries as bin/<name> beneath this directory.
      std::string kept(prefix);
      if (!kept.ends_with('/')) kept += '/';
      kept += *installed->kept_aside;
      reply.insert("kept_aside", json::Value(lossy_utf8(kept)));
    }
  } else {
    // Any outcome that is neither cancelled nor installed is read as OutcomeRemoved; std::get
    // throws bad_variant_access if it holds another alternative.
    reply.insert("removed", json::Value(std::get<OutcomeRemoved>(outcome).removed));
  }
  return json::Value(std::move(reply));
}

}  // namespace vss::software
