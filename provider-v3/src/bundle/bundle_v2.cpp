/*
 * Checks the v2 binding section of a parsed manifest on its own, then against a provider's
 * selected projection profile. check_bundle_v2 needs a profile binding for the manifest's own
 * scope and component adaptations strictly sorted by stable_id, each canonical with valid, sorted
 * member paths. It also needs files whose owners and paths close over those adaptations.
 * check_profile_against_provider then requires the binding to name exactly the given profile, and
 * every adaptation's kinds to appear in that profile's lists.
 */
#include <set>
#include <utility>

#include "setup_core/text/quoted.hpp"
#include "provider_v3/bundle/path_rules.hpp"
#include "provider_v3/bundle/verification.hpp"
#include "setup_core/digest/content_digest.hpp"

namespace vss::bundle {
namespace {

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Canonical means every text field is non-empty, both digests and the adaptation id are well
// formed, the artifact size is non-zero and at least one member path is listed.
bool is_canonical(const ComponentAdaptationBinding& a) {
  return !a.stable_id.empty() && !a.version.empty() && is_sha256_digest(a.passport_digest) &&
         is_adaptation_id(a.adaptation_id) && is_sha256_digest(a.projection_artifact.digest) &&
         a.projection_artifact.size_bytes != 0 && !a.provider_component_kind.empty() && !a.projection_kind.empty() &&
         !a.member_paths.empty();
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

ProviderError no_binding_error() {
  return ProviderError::refusal(ProviderErrorCode::adaptation_binding_missing, "bundle v2 has no projection_profile");
}

}  // namespace

ProviderError manifest_format_error(std::string_view manifest_format) {
  return ProviderError::refusal(ProviderErrorCode::unsupported_bundle_format,
                                "the manifest declares " + text::quote_text(manifest_format));
}

bool is_sha256_digest(std::string_view text) { return is_content_digest(text); }

// Accepts exactly the prefix followed by 64 lowercase hex digits, 75 characters in all. Uppercase
// hex digits fail.
bool is_adaptation_id(std::string_view text) {
  constexpr std::string_view prefix = "adaptation_";
  return text.size() == prefix.size() + 64 && text.starts_with(prefix) && is_lower_hex(text.substr(prefix.size()));
}

ProviderResult<void> check_bundle_v2(const BundleManifest& manifest) {
  if (manifest.bundle_format != supported_bundle_format)
    return std::unexpected(manifest_format_error(manifest.bundle_format));
  if (!manifest.projection_profile) return std::unexpected(no_binding_error());
  if (manifest.component_adaptations.empty())
    return refusal(ProviderErrorCode::adaptation_binding_missing, "bundle v2 has no component_adaptations");
  const ProjectionProfileBinding& binding = *manifest.projection_profile;
  // A manifest without target_scope is bound to the global scope, so its binding must say global.
  const std::string_view own_scope = manifest.target_scope ? std::string_view(*manifest.target_scope) : "global";
  if (binding.profile_id.empty() || !is_sha256_digest(binding.profile_digest) || binding.target_scope != own_scope)
    return refusal(ProviderErrorCode::projection_profile_mismatch,
                   "bundle v2's profile binding is incomplete or names another scope");

  std::set<std::string_view> adaptation_ids;
  // Holds pairs of (stable_id, member path). The string views point into the manifest, which
  // outlives both sets.
  std::set<std::pair<std::string_view, std::string_view>> owned;
  const ComponentAdaptationBinding* previous = nullptr;
  for (const ComponentAdaptationBinding& adaptation : manifest.component_adaptations) {
    // One strict comparison rejects both out-of-order and repeated stable_ids, so each id appears
    // at most once.
    if (previous && !(previous->stable_id < adaptation.stable_id))
      return refusal(ProviderErrorCode::adaptation_binding_mismatch,
                     "component_adaptations are not strictly sorted by stable_id");
    previous = &adaptation;
    if (!is_canonical(adaptation))
      return refusal(ProviderErrorCode::adaptation_binding_mismatch,
                     "adaptation for " + text::quote_text(adaptation.stable_id) + " is not canonical");
    adaptation_ids.insert(adaptation.stable_id);
    const std::string* previous_path = nullptr;
    for (const std::string& path : adaptation.member_paths) {
      if (auto checked = check_bundle_path(path); !checked) return checked;
      if (previous_path && !(*previous_path < path))
        return refusal(ProviderErrorCode::adaptation_binding_mismatch,
                       "member_paths for " + text::quote_text(adaptation.stable_id) + " are not strictly sorted");
      previous_path = &path;
      owned.emplace(adaptation.stable_id, path);
    }
  }

  std::set<std::string_view> owners;
  // Closure has two conditions. Every file's (owner, path) pair must have been declared by that
  // owner, and the owners seen must equal the adaptation ids, so each adaptation owns at least one
  // file. A declared member path with no file is still allowed.
  bool closed = true;
  for (const BundleFile& file : manifest.files) {
    owners.insert(file.owner);
    if (!owned.contains({file.owner, file.path})) closed = false;
  }
  if (!closed || owners != adaptation_ids)
    return refusal(ProviderErrorCode::adaptation_binding_mismatch,
                   "bundle files do not close over the declared component adaptations");
  return {};
}

ProviderResult<void> check_profile_against_provider(const VerifiedBundle& bundle, const ProjectionProfile& profile) {
  const BundleManifest& manifest = bundle.manifest;
  if (!manifest.projection_profile) return std::unexpected(no_binding_error());
  const ProjectionProfileBinding& binding = *manifest.projection_profile;
  // Uses the same default as check_bundle_v2: a profile with no scope counts as global.
  const std::string_view profile_scope = profile.target_scope ? std::string_view(*profile.target_scope) : "global";
  if (binding.profile_id != profile.profile_id || binding.profile_digest != profile.digest ||
      binding.target_scope != profile_scope)
    return refusal(ProviderErrorCode::projection_profile_mismatch,
                   "bundle v2 was compiled for a different provider projection profile");
  // Kinds are compared as exact strings against the profile's lists, and the first adaptation
  // outside them stops the check.
  for (const ComponentAdaptationBinding& adaptation : manifest.component_adaptations) {
    if (!contains(profile.component_kinds, adaptation.provider_component_kind) ||
        !contains(profile.projection_kinds, adaptation.projection_kind))
      return refusal(ProviderErrorCode::adaptation_binding_mismatch,
                     "adaptation for " + text::quote_text(adaptation.stable_id) + " names a kind outside the selected profile");
  }
  return {};
}

}  // namespace vss::bundle
