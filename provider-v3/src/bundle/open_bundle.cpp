/*
 * Opens and verifies a bundle artifact for a provider, either from a file or from bytes in memory.
 * Both entry points check the claimed format and exact size. verify_artifact then checks the
 * artifact digest, the zip directory and required members, and the manifest's format, protocol,
 * harness and v2 binding. It also checks the declared files, and the manifest identity against
 * both its own hash and the caller's digest. Only then are scope, owned surfaces and component
 * kinds checked against the provider descriptor, and each step returns the first refusal it meets.
 */
#include <span>

#include "bundle/bundle_file.hpp"
#include "provider_v3/bundle/verification.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss::bundle {
namespace {

// Bound scope against requested scope, then the selected profile.
ProviderResult<void> check_bound_scope(const ProviderDescriptor& descriptor, const VerifiedBundle& bundle,
                                       std::optional<TargetScope> requested) {
  // Requires the projection profile binding to be present, which check_bundle_v2 ensured before
  // this runs.
  const std::string& bound_text = bundle.manifest.projection_profile->target_scope;
  TargetScope bound = TargetScope::none;
  // The word global maps to TargetScope::none, and any other unknown word is refused.
  if (bound_text != "global") {
    bound = parse_target_scope(bound_text);
    if (bound == TargetScope::none)
      return refusal(ProviderErrorCode::projection_profile_mismatch,
                     "bundle v2 names unknown target scope " + text::quote_text(bound_text));
  }
  // A requested scope must equal the bound one exactly, so a request for none matches only a
  // global binding.
  if (requested && *requested != bound)
    return refusal(ProviderErrorCode::projection_profile_mismatch,
                   "bundle v2's bound scope differs from the requested target scope");
  auto profile = projection_profile_for_scope(descriptor, bound);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return check_profile_against_provider(bundle, *profile);
}

bool inside_namespace(std::string_view path, std::string_view space) {
  // Matches whole path components only: with space "skills", both "skills" and "skills/a" are
  // inside, but "skillsx" is not.
  return path == space || (path.size() > space.size() && path.starts_with(space) && path[space.size()] == '/');
}

// The lists a requested scope consults: not given, the global list and every
// scoped profile's (a value may match any of them); none, the global list; a
// scope, the list of its first scoped profile, else the global list.
template <typename T>
std::vector<std::span<const T>> consulted_lists(const ProviderDescriptor& descriptor,
                                                std::optional<TargetScope> requested,
                                                std::span<const T> ProviderDescriptor::*global,
                                                std::span<const T> ScopedProjectionProfile::*scoped) {
  // With no request, a path or kind accepted by any profile, global or scoped, passes.
  if (!requested) {
    std::vector<std::span<const T>> lists{descriptor.*global};
    for (const ScopedProjectionProfile& profile : descriptor.scoped_profiles) lists.push_back(profile.*scoped);
    return lists;
  }
  // When the requested scope has no scoped profile, only the global list is consulted.
  if (const ScopedProjectionProfile* profile = find_scoped_profile(descriptor, *requested)) return {profile->*scoped};
  return {descriptor.*global};
}

ProviderResult<void> check_owned_surfaces(const ProviderDescriptor& descriptor, const VerifiedBundle& bundle,
                                          std::optional<TargetScope> requested) {
  const auto lists = consulted_lists(descriptor, requested, &ProviderDescriptor::native_namespaces,
                                     &ScopedProjectionProfile::native_namespaces);
  for (const auto& [path, file] : bundle.files) {
    // A file is owned when some namespace in any consulted list contains its path, and the first
    // unowned file refuses the bundle.
    bool owned = false;
    for (const auto& list : lists)
      for (std::string_view space : list) owned = owned || inside_namespace(path, space);
    if (!owned)
      return refusal(ProviderErrorCode::unsupported_native_surface,
                     "the bundle writes " + text::quote_text(path) + ", which is outside the surface " +
                         std::string(descriptor.provider_id) + " owns");
  }
  return {};
}

ProviderResult<void> check_component_kinds(const ProviderDescriptor& descriptor, const VerifiedBundle& bundle,
                                           std::optional<TargetScope> requested) {
  const auto lists = consulted_lists(descriptor, requested, &ProviderDescriptor::component_kinds,
                                     &ScopedProjectionProfile::component_kinds);
  std::string suffix;
  // The suffix only names the scope in the refusal: it is empty without a request, and names the
  // global profile for none.
  if (requested)
    suffix = *requested == TargetScope::none ? std::string(" at the global profile")
                                             : " at " + std::string(display_target_scope(*requested));
  for (const ConversionEntry& entry : bundle.manifest.conversion_report.entries) {
    // Entries with an empty component_type are skipped, so only typed entries must match an
    // implemented kind by its display name.
    if (entry.component_type.empty()) continue;
    bool implemented = false;
    for (const auto& list : lists)
      for (ComponentKind kind : list) implemented = implemented || display_component_kind(kind) == entry.component_type;
    if (!implemented)
      return refusal(ProviderErrorCode::unsupported_component_kind,
                     "the bundle declares component " + text::quote_text(entry.stable_id) + " as kind " +
                         text::quote_text(entry.component_type) + ", which " + std::string(descriptor.provider_id) +
                         " does not implement" + suffix);
  }
  return {};
}

template <typename T>
std::unexpected<ProviderError> pass_on(ProviderResult<T>& result) {
  return std::unexpected(std::move(result.error()));
}

}  // namespace

namespace {

// The checks between reading the file and hashing it: the claimed format,
// then the length against the claimed size.
ProviderResult<void> check_claim(const BundleReference& reference, std::uint64_t length) {
  if (reference.bundle_format != supported_bundle_format)
    return refusal(ProviderErrorCode::unsupported_bundle_format,
                   text::quote_text(reference.bundle_format) + " is not a supported bundle format");
  // The length must equal the claim exactly. read_bundle_file leaves bytes empty when the file
  // measured larger than the claim, and stops one byte past the claim when the file grew. Any
  // other length must therefore be refused here, before verify_artifact uses the bytes.
  if (length != reference.bundle_size)
    return refusal(ProviderErrorCode::digest_mismatch, "the artifact is " + std::to_string(length) + " bytes, not " +
                                                           std::to_string(reference.bundle_size));
  return {};
}

ProviderResult<VerifiedBundle> verify_artifact(const ProviderDescriptor& descriptor, const BundleReference& reference,
                                               std::optional<TargetScope> requested_scope,
                                               std::shared_ptr<const std::string> artifact,
                                               std::string_view artifact_digest);
}  // namespace

ProviderResult<VerifiedBundle> open_bundle(const ProviderDescriptor& descriptor, const BundleReference& reference,
                                           std::optional<TargetScope> requested_scope) {
  auto read = read_bundle_file(reference.bundle, reference.bundle_size);
  if (!read)
    return refusal(ProviderErrorCode::digest_mismatch,
                   "cannot read the bundle at " + reference.bundle + ": " + describe_os_error(read.error()));
  if (auto claim = check_claim(reference, read->length); !claim) return pass_on(claim);
  // A length equal to the claim was read whole.
  return verify_artifact(descriptor, reference, requested_scope, std::move(read->bytes), read->digest);
}

ProviderResult<VerifiedBundle> open_bundle_bytes(const ProviderDescriptor& descriptor, const BundleReference& reference,
                                                 std::optional<TargetScope> requested_scope,
                                                 std::shared_ptr<const std::string> artifact) {
  if (auto claim = check_claim(reference, artifact->size()); !claim) return pass_on(claim);
  // Bytes given in memory have no digest from reading, so the whole artifact is hashed here.
  const std::string digest = digest_bytes(*artifact);
  return verify_artifact(descriptor, reference, requested_scope, std::move(artifact), digest);
}

namespace {

// From the artifact digest on. REQUIRES: the format and the size were
// checked, and artifact_digest is the content digest of the artifact.
ProviderResult<VerifiedBundle> verify_artifact(const ProviderDescriptor& descriptor, const BundleReference& reference,
                                               std::optional<TargetScope> requested_scope,
                                               std::shared_ptr<const std::string> artifact,
                                               std::string_view artifact_digest) {
  // This is the first check after the claim: bytes that do not hash to the reference's artifact
  // digest are refused before the archive is parsed.
  if (artifact_digest != reference.artifact_digest)
    return refusal(ProviderErrorCode::digest_mismatch, "the artifact bytes do not hash to the digest that named them");

  VerifiedBundle bundle;
  {
    auto members = read_zip_directory(*artifact);
    if (!members) return pass_on(members);
    auto manifest_bytes = check_required_members(*members);
    if (!manifest_bytes) return pass_on(manifest_bytes);
    auto manifest = parse_manifest(*manifest_bytes);
    if (!manifest) return pass_on(manifest);
    // The manifest's own format must match the reference's, which check_claim already compared
    // with the supported format.
    if (manifest->bundle_format != reference.bundle_format)
      return std::unexpected(manifest_format_error(manifest->bundle_format));
    if (manifest->protocol_version != bundle_protocol_version)
      return refusal(ProviderErrorCode::unsupported_protocol_version,
                     "the manifest declares bundle protocol " + std::to_string(manifest->protocol_version) +
                         ", and this reader speaks " + std::to_string(bundle_protocol_version));
    if (manifest->harness_id != descriptor.harness_id)
      return refusal(ProviderErrorCode::projection_profile_mismatch,
                     "the bundle is for harness " + text::quote_text(manifest->harness_id) + ", and this provider configures " +
                         text::quote_text(descriptor.harness_id));
    // check_bundle_v2 runs before the declared-file checks and the identity hash. It also
    // guarantees the profile binding that check_bound_scope dereferences.
    if (auto v2 = check_bundle_v2(*manifest); !v2) return pass_on(v2);
    auto files = check_declared_files(*manifest, *members, artifact->size());
    if (!files) return pass_on(files);
    if (auto identity = verify_manifest_identity(*manifest_bytes, manifest->bundle_digest); !identity)
      return pass_on(identity);
    // The self-consistent identity must also be the one the caller's reference named.
    if (manifest->bundle_digest != reference.bundle_digest) return std::unexpected(identity_mismatch_error());
    // The second member is read as the passport, and an unreadable passport becomes an empty
    // SetupPassport rather than a refusal.
    bundle.passport = read_setup_passport((*members)[1].data).value_or(SetupPassport{});
    bundle.manifest = std::move(*manifest);
    bundle.files = std::move(*files);
    bundle.artifact = std::move(artifact);
    // The member list (names and views) ends with this scope.
  }
  // Provider checks run in order: bound scope and profile first, then the namespaces every file
  // path falls in, then the declared component kinds.
  if (auto scope = check_bound_scope(descriptor, bundle, requested_scope); !scope) return pass_on(scope);
  if (auto owned = check_owned_surfaces(descriptor, bundle, requested_scope); !owned) return pass_on(owned);
  if (auto kinds = check_component_kinds(descriptor, bundle, requested_scope); !kinds) return pass_on(kinds);
  return bundle;
}

}  // namespace
}  // namespace vss::bundle
