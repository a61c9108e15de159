// The constant description of this provider. One instance is compiled into
// the program (constant-initialised: no start-up cost) and passed by
// reference wherever a provider fact is needed. It is never written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "provider_v3/info/software_pin.hpp"
#include "provider_v3/argv/vocabulary.hpp"

namespace vss {

enum class ComponentKind : std::uint8_t {
  instruction = 0,
  skill = 1,
  mcp = 2,
  hook = 3,
  command = 4,
  agent = 5,
  plugin = 6,
  setting = 7,
};

inline constexpr std::array<std::string_view, 8> component_kind_names{
    "instruction", "skill", "mcp", "hook", "command", "agent", "plugin", "setting",
};

enum class ProjectionKind : std::uint8_t {
  marketplace = 0,
  plugin = 1,
  native_files = 2,
};

inline constexpr std::array<std::string_view, 3> projection_kind_names{
    "marketplace", "plugin", "native_files",
};

[[nodiscard]] constexpr std::string_view display_component_kind(ComponentKind kind) {
  return component_kind_names[static_cast<std::size_t>(kind)];
}
[[nodiscard]] constexpr std::string_view display_projection_kind(ProjectionKind kind) {
  return projection_kind_names[static_cast<std::size_t>(kind)];
}

// The native entries a native capture covers for one target scope, relative
// to the capture root, and the relative paths it leaves out.
struct ScopeSurface {
  std::span<const std::string_view> names;
  std::span<const std::string_view> excluded;
  TargetScope scope = TargetScope::none;
};

// An entry whose presence marks a target as some product's own configuration
// home: the entry's name directly in the target, the product that keeps such
// an entry and where that product keeps its configuration (for messages).
struct ConfigurationHomeMarker {
  std::string_view relative_path;
  std::string_view product_name;
  std::string_view configuration_home;
};

// A profile for a scoped target. It has no limits of its own: it is described
// with the description's max_files and max_bytes.
struct ScopedProjectionProfile {
  std::string_view profile_id;
  std::span<const ComponentKind> component_kinds;
  std::span<const ProjectionKind> projection_kinds;
  std::span<const std::string_view> native_namespaces;
  TargetScope scope = TargetScope::none;
};

// One file of the built-in setup catalog: its path relative to the catalog
// root and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view content;
};

struct ProviderDescriptor {
  std::string_view measurement_note;
  std::string_view harness_id;
  std::string_view provider_id;
  std::string_view provider_version;
  std::string_view harness_name;
  std::string_view harness_vendor;
  std::string_view config_home;
  std::string_view config_home_env;
  std::string_view update_switch_env;
  bool update_switch_on_launch = false;
  std::string_view state_dir_name;
  std::string_view state_file_name;
  std::string_view legacy_stamp_name;
  std::string_view profile_id;
  std::span<const std::string_view> native_namespaces;
  std::span<const std::string_view> retired_namespaces;
  std::span<const std::string_view> scoped_extra_names;
  std::span<const std::string_view> protected_names;
  std::span<const ScopeSurface> scope_surfaces;
  std::span<const ConfigurationHomeMarker> configuration_home_markers;
  std::span<const std::string_view> permission_profiles;
  std::span<const ComponentKind> component_kinds;
  std::span<const ProjectionKind> projection_kinds;
  std::span<const ScopedProjectionProfile> scoped_profiles;
  std::string_view kit_identity_json;
  // The built-in setups live in their own translation unit, so the catalog is
  // reached through a function rather than sized here.
  std::span<const EmbeddedFile> (*embedded_catalog)() = nullptr;
  std::uint64_t max_files = 0;
  std::uint64_t max_bytes = 0;
  SoftwarePin software_pins;
};

// This build's description.
[[nodiscard]] const ProviderDescriptor& provider_descriptor();

// The files of the built-in setup catalog (catalog root relative paths).
[[nodiscard]] std::span<const EmbeddedFile> embedded_catalog_files();

}  // namespace vss
