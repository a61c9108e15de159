/*
 * Builds and writes projection profiles: the kinds, native namespaces, bundle format and file and
 * byte limits a provider projects into a target, each stamped with a digest of its own
 * description. describe_projection_profile validates its inputs, fills a ProjectionProfile with
 * display text, and digests profile_object without the digest member under projection_profile_tag.
 * write_projection_profile later emits that same object with the digest added. The global and
 * scoped helpers feed it from the provider descriptor, and scoped profiles reuse the
 * descriptor-wide max_files and max_bytes. projection_profile_for_scope uses a matching scoped
 * profile when one exists and the global profile otherwise.
 */
#include "provider_v3/info/projection_profile.hpp"

#include <utility>

#include "setup_core/digest/content_digest.hpp"

namespace vss {
namespace {

// Shared error for an empty declared list; list_name is the field name, e.g. "native_namespaces"
// gives "a projection profile must declare at least one native_namespaces".
std::unexpected<ProviderError> missing_declaration(std::string_view list_name) {
  return std::unexpected(ProviderError::declaration(
      "a projection profile must declare at least one " + std::string(list_name)));
}

json::Value text_array(const std::vector<std::string>& texts) {
  json::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return json::Value(std::move(array));
}

// The profile's object. The digested description is this object without
// "digest"; the written profile carries it second.
json::Value profile_object(const ProjectionProfile& profile, bool with_digest) {
  json::Object object;
  // Nine is the member count when both digest and target_scope are present.
  object.reserve(9);
  object.append_unique("profile_id", json::Value(profile.profile_id));
  if (with_digest) object.append_unique("digest", json::Value(profile.digest));
  object.append_unique("component_kinds", text_array(profile.component_kinds));
  object.append_unique("projection_kinds", text_array(profile.projection_kinds));
  object.append_unique("native_namespaces", text_array(profile.native_namespaces));
  object.append_unique("bundle_formats", text_array(profile.bundle_formats));
  object.append_unique("max_files", json::Value::unsigned_integer(profile.max_files));
  object.append_unique("max_bytes", json::Value::unsigned_integer(profile.max_bytes));
  // target_scope is left out, not written as null, for the global profile, so global and scoped
  // descriptions differ by this member as well.
  if (profile.target_scope) object.append_unique("target_scope", json::Value(*profile.target_scope));
  return json::Value(std::move(object));
}

}  // namespace

json::Value write_projection_profile(const ProjectionProfile& profile) {
  return profile_object(profile, /*with_digest=*/true);
}

ProviderResult<ProjectionProfile> describe_projection_profile(
    std::string_view profile_id, std::span<const ComponentKind> component_kinds,
    std::span<const ProjectionKind> projection_kinds,
    std::span<const std::string_view> native_namespaces, std::uint64_t max_files,
    std::uint64_t max_bytes, TargetScope scope) {
  // The checks run in this order, so a call with several faults reports only the first: component
  // kinds, projection kinds, namespaces, identity, then zero limits.
  if (component_kinds.empty()) return missing_declaration("component_kinds");
  if (projection_kinds.empty()) return missing_declaration("projection_kinds");
  if (native_namespaces.empty()) return missing_declaration("native_namespaces");
  if (profile_id.empty())
    return std::unexpected(ProviderError::declaration("a projection profile must have an identity"));
  if (max_files == 0 || max_bytes == 0)
    return std::unexpected(ProviderError::declaration("a projection profile limit cannot be zero"));

  ProjectionProfile profile;
  profile.profile_id = std::string(profile_id);
  for (ComponentKind kind : component_kinds)
    profile.component_kinds.emplace_back(display_component_kind(kind));
  for (ProjectionKind kind : projection_kinds)
    profile.projection_kinds.emplace_back(display_projection_kind(kind));
  profile.native_namespaces.assign(native_namespaces.begin(), native_namespaces.end());
  // Every profile lists exactly one bundle format, supported_bundle_format; the caller has no way
  // to choose another.
  profile.bundle_formats.emplace_back(supported_bundle_format);
  // TargetScope::none leaves target_scope unset, which is what marks the global profile;
  // check_scoped_profiles in provider_info.cpp rejects a scoped profile without it.
  if (scope != TargetScope::none) profile.target_scope = std::string(display_target_scope(scope));
  profile.max_files = max_files;
  profile.max_bytes = max_bytes;

  // The digest covers every other member, including the limits and target_scope, so changing any
  // of them changes the digest.
  auto digest = digest_tagged_json(projection_profile_tag, profile_object(profile, /*with_digest=*/false));
  if (!digest) return std::unexpected(ProviderError::declaration(std::move(digest.error().message)));
  profile.digest = std::move(*digest);
  return profile;
}

ProviderResult<ProjectionProfile> describe_global_profile(const ProviderDescriptor& descriptor) {
  return describe_projection_profile(descriptor.profile_id, descriptor.component_kinds,
                                     descriptor.projection_kinds, descriptor.native_namespaces,
                                     descriptor.max_files, descriptor.max_bytes, TargetScope::none);
}

const ScopedProjectionProfile* find_scoped_profile(const ProviderDescriptor& descriptor, TargetScope scope) {
  // none never selects a scoped profile; among several entries for one scope, the first in
  // descriptor order wins.
  if (scope == TargetScope::none) return nullptr;
  for (const ScopedProjectionProfile& scoped : descriptor.scoped_profiles)
    if (scoped.scope == scope) return &scoped;
  return nullptr;
}

ProviderResult<ProjectionProfile> describe_scoped_profile(const ProviderDescriptor& descriptor,
                                                          const ScopedProjectionProfile& scoped) {
  // Scoped profiles have no limits of their own; each one takes the descriptor's max_files and
  // max_bytes.
  return describe_projection_profile(scoped.profile_id, scoped.component_kinds, scoped.projection_kinds,
                                     scoped.native_namespaces, descriptor.max_files, descriptor.max_bytes,
                                     scoped.scope);
}

ProviderResult<std::vector<ProjectionProfile>> describe_scoped_profiles(
    const ProviderDescriptor& descriptor) {
  std::vector<ProjectionProfile> profiles;
  profiles.reserve(descriptor.scoped_profiles.size());
  // Profiles come out in descriptor.scoped_profiles order. The first one that fails validation
  // stops the loop, and its error is returned.
  for (const ScopedProjectionProfile& scoped : descriptor.scoped_profiles) {
    auto profile = describe_scoped_profile(descriptor, scoped);
    if (!profile) return std::unexpected(std::move(profile.error()));
    profiles.push_back(std::move(*profile));
  }
  return profiles;
}

ProviderResult<ProjectionProfile> projection_profile_for_scope(const ProviderDescriptor& descriptor,
                                                               TargetScope scope) {
  // With the descriptor in provider_descriptor.cpp, TargetScope::project yields
  // "vexlor/native-files/project/1", while none, or a scope with no entry, falls back to the
  // global "vexlor/native-and-marketplace/1".
  if (const ScopedProjectionProfile* scoped = find_scoped_profile(descriptor, scope))
    return describe_scoped_profile(descriptor, *scoped);
  return describe_global_profile(descriptor);
}

}  // namespace vss
