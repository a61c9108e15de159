/*
 * Defines the single compile-time provider descriptor that the rest of the provider reads through
 * provider_descriptor(). It fixes the harness and provider identity and the configuration home
 * with its environment override. It also holds the namespace lists the provider writes, protects
 * or scans, the global and project scope surfaces, the global and one project-scoped projection
 * profile, and the file and byte limits. The lists are static arrays in this file's anonymous
 * namespace that the descriptor refers to, so they exist for the whole program.
 */
#include "provider_v3/info/provider_descriptor.hpp"

#include "info/kit_identity.hpp"
#include "info/software_pins.hpp"

namespace vss {
namespace {

// The names the provider may write under the configuration home; a reset effect in
// apply_effect.cpp names each of them as removed whole.
constexpr std::array<std::string_view, 10> native_namespaces{
    "VEXLOR.md", "settings.json", "skills", "agents", "commands",
    "rules", "workflows", "output-styles", "routines", "themes",
};

// These are the last five entries of native_namespaces.
constexpr std::array<std::string_view, 5> scoped_extra_names{
    "rules", "workflows", "output-styles", "routines", "themes",
};

constexpr std::array<std::string_view, 4> protected_names{
    ".credentials.json", "projects", "plugins", ".vexlor.json",
};

// Global surface: seventeen top-level names. The excluded paths below are carved out of it, e.g.
// plugins is listed but plugins/data is excluded.
constexpr std::array<std::string_view, 17> global_surface_names{
    "VEXLOR.md", "settings.json", "skills", "agents", "commands", "rules",
    "workflows", "output-styles", "routines", "themes", "hooks", "plugins",
    ".vexlor.json", "settings.local.json", "keybindings.json",
    "statusline-command.sh", "statusline.ps1",
};
constexpr std::array<std::string_view, 3> global_surface_excluded{
    ".credentials.json", "projects", "plugins/data",
};

constexpr std::array<std::string_view, 4> project_surface_names{
    "VEXLOR.md", "VEXLOR.local.md", ".vexlor", ".mcp.json",
};
constexpr std::array<std::string_view, 5> project_surface_excluded{
    ".vexlor/.credentials.json", ".vexlor/.vexlor.json", ".vexlor/projects",
    ".vexlor/plugins/data", ".vexlor/.vexlor-setup-system",
};

// The global surface is tagged TargetScope::none and the project surface TargetScope::project,
// matching how profiles mark the global scope.
constexpr std::array<ScopeSurface, 2> scope_surfaces{{
    {global_surface_names, global_surface_excluded, TargetScope::none},
    {project_surface_names, project_surface_excluded, TargetScope::project},
}};

// The only permission profile that provider info advertises.
constexpr std::array<std::string_view, 1> permission_profiles{"default"};

// The global profile has six component kinds and three projection kinds. The project profile below
// uses one of each, instruction and native_files, both of which appear here.
constexpr std::array<ComponentKind, 6> global_component_kinds{
    ComponentKind::instruction, ComponentKind::skill, ComponentKind::agent,
    ComponentKind::command, ComponentKind::setting, ComponentKind::plugin,
};
constexpr std::array<ProjectionKind, 3> global_projection_kinds{
    ProjectionKind::native_files, ProjectionKind::marketplace, ProjectionKind::plugin,
};

constexpr std::array<ComponentKind, 1> project_component_kinds{ComponentKind::instruction};
constexpr std::array<ProjectionKind, 1> project_projection_kinds{ProjectionKind::native_files};
constexpr std::array<std::string_view, 1> project_namespaces{"VEXLOR.md"};

// One scoped profile, for project scope: only instructions, projected as native files into
// VEXLOR.md. Its limits come from the descriptor's max_files and max_bytes.
constexpr std::array<ScopedProjectionProfile, 1> scoped_profiles{{
    {"vexlor/native-files/project/1", project_component_kinds, project_projection_kinds,
     project_namespaces, TargetScope::project},
}};

// constinit forces constant initialisation, so the descriptor is complete before any dynamic
// initialiser can read it through provider_descriptor().
constinit const ProviderDescriptor descriptor{
    .measurement_note = "measured by making the product write its own configuration into the target",
    .harness_id = "vexlor-code",
    .provider_id = "vexlor-setup-system",
    .provider_version = "0.0.94",
    .harness_name = "Vexlor Code",
    .harness_vendor = "Morvenick",
    .config_home = "~/.vexlor",
    .config_home_env = "VEXLOR_CONFIG_DIR",
    .update_switch_env = "DISABLE_UPDATES",
    .update_switch_on_launch = true,
    .state_dir_name = ".vexlor-setup-system",
    .state_file_name = "KELVO-VEXLOR-PROVIDER.json",
    .legacy_stamp_name = "KELVO-VEXLOR-SETUP.json",
    .profile_id = "vexlor/native-and-marketplace/1",
    .native_namespaces = native_namespaces,
    .retired_namespaces = {},
    .scoped_extra_names = scoped_extra_names,
    .protected_names = protected_names,
    .scope_surfaces = scope_surfaces,
    .configuration_home_markers = {},
    .permission_profiles = permission_profiles,
    .component_kinds = global_component_kinds,
    .projection_kinds = global_projection_kinds,
    .scoped_profiles = scoped_profiles,
    .kit_identity_json = kit_identity_json,
    .embedded_catalog = &embedded_catalog_files,
    .max_files = 8192,
    .max_bytes = 67108864,
    .software_pins = vexlor_software_pin,
};

}  // namespace

// Every call returns a reference to the same static object.
const ProviderDescriptor& provider_descriptor() { return descriptor; }

}  // namespace vss
