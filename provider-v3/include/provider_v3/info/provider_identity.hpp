// Facts derived from the provider description: the build digest that binds
// plans and provider state to this exact build, and the provider-info reply.
// Both are recomputed on demand; nothing caches them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

inline constexpr std::uint32_t provider_protocol_version = 3;

// The system this build is for: fixed when the program is built, never
// detected at run time. Plans name it and the pinned build is chosen by it.
inline constexpr std::string_view build_platform_os = "linux";
inline constexpr std::string_view build_platform_arch = "x86_64";

// Content digest of the canonical JSON of {provider_id, provider_version,
// protocol_version, harness_id, kit_aggregate_digest}. Fails only with a
// declaration error (an unreadable kit identity document).
[[nodiscard]] ProviderResult<std::string> compute_provider_build_digest(
    const ProviderDescriptor& descriptor);

// The provider-info reply object: 14 keys in their fixed order (13 when the
// description declares no scoped profile). Fails only with declaration errors.
[[nodiscard]] ProviderResult<json::Value> describe_provider_info(const ProviderDescriptor& descriptor);

}  // namespace vss
