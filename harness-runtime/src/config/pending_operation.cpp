#include "harness_runtime/config/pending_operation.hpp"

#include <utility>

#include "harness_runtime/journal/journal.hpp"
#include "setup_core/fs/path_text.hpp"

namespace vss {

ProviderResult<std::optional<std::string>> pending_operation(const ManagedTarget& managed) {
  auto incomplete = list_incomplete_slots(managed.pool);
  if (!incomplete) return std::unexpected(to_provider_error(std::move(incomplete.error())));
  auto preflight = planning_preflight(managed.state_directory,
                                      join_path(managed.state_directory, kTransactionDirectoryName), *incomplete);
  if (preflight) return std::optional<std::string>();
  if (preflight.error().kind != RuntimeErrorKind::recovery_required) {
    return std::unexpected(to_provider_error(std::move(preflight.error())));
  }
  return std::optional<std::string>(std::move(preflight.error().message));
}

}  // namespace vss
