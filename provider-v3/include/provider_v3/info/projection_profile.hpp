// Described projection profiles: the global profile and the scoped ones,
// each bound by a digest under "zotrel:provider-projection:v3".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

inline constexpr std::string_view projection_profile_tag = "zotrel:provider-projection:v3";
// The one bundle format: every profile announces it, and bundle verification
// accepts no other.
inline constexpr std::string_view supported_bundle_format = "zotrel-bundle/2";

// A described profile, owned by its caller.
struct ProjectionProfile {
  std::string profile_id;
  std::string digest;
  std::vector<std::string> component_kinds;   // kind names, declared order
  std::vector<std::string> projection_kinds;  // kind names, declared order
  std::vector<std::string> native_namespaces;
  std::vector<std::string> bundle_formats;    // always ["zotrel-bundle/2"]
  std::optional<std::string> target_scope;    // "project" or "user_root"; absent for the global profile
  std::uint64_t max_files = 0;
  std::uint64_t max_bytes = 0;
};

// The profile as it appears in provider-info: "profile_id", "digest",
// "component_kinds", "projection_kinds", "native_namespaces",
// "bundle_formats", "max_files", "max_bytes", then "target_scope" when present.
[[nodiscard]] json::Value write_projection_profile(const ProjectionProfile& profile);

// Fails only with declaration errors: an empty kind or namespace list, an
// empty id, or a zero limit (checked in that order).
[[nodiscard]] ProviderResult<ProjectionProfile> describe_projection_profile(
    std::string_view profile_id, std::span<const ComponentKind> component_kinds,
    std::span<const ProjectionKind> projection_kinds,
    std::span<const std::string_view> native_namespaces, std::uint64_t max_files,
    std::uint64_t max_bytes, TargetScope scope);

// The global profile: the description's own id, kinds, namespaces and
// limits, with no scope.
[[nodiscard]] ProviderResult<ProjectionProfile> describe_global_profile(
    const ProviderDescriptor& descriptor);

// The first scoped profile of the description that declares this scope, or
// null (always for none).
[[nodiscard]] const ScopedProjectionProfile* find_scoped_profile(const ProviderDescriptor& descriptor,
                                                                 TargetScope scope);

// A scoped profile described with the description's limits.
[[nodiscard]] ProviderResult<ProjectionProfile> describe_scoped_profile(
    const ProviderDescriptor& descriptor, const ScopedProjectionProfile& scoped);

// One description per scoped profile, in the description's order; stops at
// the first error.
[[nodiscard]] ProviderResult<std::vector<ProjectionProfile>> describe_scoped_profiles(
    const ProviderDescriptor& descriptor);

// The profile that governs a target of this scope: the first scoped profile
// declaring that scope, else (and always for none) the global profile.
[[nodiscard]] ProviderResult<ProjectionProfile> projection_profile_for_scope(
    const ProviderDescriptor& descriptor, TargetScope scope);

}  // namespace vss
