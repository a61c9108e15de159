// Install and replace planning: what writing a bundle's files would do.
#include <algorithm>

#include "harness_runtime/config/operation_planners.hpp"
#include "harness_runtime/config/plan_admission.hpp"
#include "config/bundle_effects.hpp"
#include "harness_runtime/wire/forward/forward_planning.hpp"

namespace vss {

namespace {

// How many payload paths an effect list names one by one.
constexpr std::size_t kNamedPathCap = 16;

}  // namespace

// True when any manifest file carries a contribution; an empty manifest yields false.
bool carries_contribution(const bundle::VerifiedBundle& bundle) {
  return std::ranges::any_of(bundle.manifest.files,
                             [](const bundle::BundleFile& file) { return file.contribution.has_value(); });
}

// The refusal an ordinary install gets for a bundle with contributions; only recovery mode plans
// them, through the forward install path.
ProviderError contribution_needs_forward_error() {
  return ProviderError::refusal(ProviderErrorCode::unsupported_operation,
                                "assembled contributions require explicit forward configuration recovery");
}

// Appends one "verb path" line per file, in the files' iteration order, and stops at
// kNamedPathCap. The count is compared before it is raised, so with 20 files the entries counted 0
// to 15 are named, the 17th breaks the loop, and 16 lines are added.
void append_named_paths(std::vector<std::string>& effects, const bundle::VerifiedFiles& files,
                        std::string_view verb) {
  std::size_t named = 0;
  for (const auto& [path, file] : files) {
    if (named++ == kNamedPathCap) break;
    effects.push_back(std::string(verb) + " " + path);
  }
}

// Returns the effect lines a plan shows and writes nothing. It opens and checks the bundle, adds a
// recovery or backup line, the ownership line and the file count, then up to 16 named paths.
ProviderResult<std::vector<std::string>> plan_install_from_bundle(const std::string& target,
                                                                  const PlanOperationRequest& request) {
  // Install and replace both need a bundle; without one the refusal names the operation kind.
  if (!request.bundle) {
    return refusal(ProviderErrorCode::unsupported_bundle_format,
                   std::string(display_operation_kind(request.operation)) + " arrives as a bundle, and none was named");
  }
  auto verified = bundle::open_bundle(provider_descriptor(), *request.bundle, request.target_scope);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (auto extensions = refuse_json_extension_case(*verified); !extensions) {
    return std::unexpected(std::move(extensions.error()));
  }
  std::vector<std::string> effects;
  // Recovery mode lets the forward install plan describe the retention. Otherwise contributions
  // are refused before any effect is listed, and a backup capture is promised.
  if (request.recovery_mode) {
    auto retain = plan_forward_install(provider_descriptor(), target, *request.bundle, *verified, request.target_scope);
    if (!retain) return std::unexpected(std::move(retain.error()));
    effects.push_back(std::move(*retain));
  } else {
    if (carries_contribution(*verified)) return std::unexpected(contribution_needs_forward_error());
    effects.emplace_back("capture the current target into a new backup slot");
  }
  effects.emplace_back("only the files this provider recorded writing go; anything else under the same root is left alone");
  // This count covers every declared file, while the named list below stops at 16.
  effects.push_back("write the " + std::to_string(verified->files.size()) +
                    " declared files over the entries this provider owns");
  append_named_paths(effects, verified->files, "write");
  return effects;
}

}  // namespace vss
