#include "maintenance/target_digest.hpp"

#include <utility>

#include "setup_core/fs/tree_manifest.hpp"

namespace vss::maintenance {

ProviderResult<std::string> measure_report_digest(const ManagedTarget& managed, const std::vector<std::string>& roots) {
  auto digest = build_target_manifest(managed.target, roots, preserved_entry_names(provider_descriptor()));
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  return std::move(*digest);
}

}  // namespace vss::maintenance
