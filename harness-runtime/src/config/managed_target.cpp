/*
 * Resolves a target text into its validated path, the provider's state directory inside it and
 * that directory's backup pool, and lists the entry names a measurement of the target keeps.
 */
#include "harness_runtime/config/managed_target.hpp"

#include "setup_core/fs/path_text.hpp"

namespace vss {

ProviderResult<ManagedTarget> locate_target_state(std::string_view target_text) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto validated = validate_target(target_text, descriptor.state_dir_name);
  if (!validated) return std::unexpected(to_provider_error(std::move(validated.error())));
  ManagedTarget managed;
  managed.state_directory = join_path(validated->path, descriptor.state_dir_name);
  managed.pool = backup_pool_of(managed.state_directory);
  managed.target = std::move(*validated);
  return managed;
}

// The state file name comes first, then each protected name in descriptor order; with no protected
// names the list holds the state file name alone.
std::vector<std::string> preserved_entry_names(const ProviderDescriptor& descriptor) {
  std::vector<std::string> names;
  names.reserve(1 + descriptor.protected_names.size());
  names.emplace_back(descriptor.state_file_name);
  for (const std::string_view name : descriptor.protected_names) names.emplace_back(name);
  return names;
}

}  // namespace vss
