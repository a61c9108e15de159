// `install` and `select`: a setup of the catalog written into the target,
// as a fresh install or replacing what the provider recorded.
#include "maintenance/maintenance_commands.hpp"
#include "setup_system/maintenance/catalog_setup_apply.hpp"

namespace vss::maintenance {

ProviderResult<void> run_install(InstallCommand command) {
  return apply_catalog_setup(command.target, command.setup, OperationKind::install);
}

ProviderResult<void> run_select(SelectCommand command) {
  return apply_catalog_setup(command.target, command.setup, OperationKind::replace);
}

}  // namespace vss::maintenance
