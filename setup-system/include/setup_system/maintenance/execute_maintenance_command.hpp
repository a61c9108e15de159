// The maintenance executor: runs one maintenance command, printing its
// plain-text report on standard output itself. An error is returned, not
// printed: the command line prints it on standard error and exits 1.
#pragma once

#include "setup_core/error.hpp"
#include "setup_system/maintenance/maintenance_command.hpp"

namespace vss::maintenance {

[[nodiscard]] ProviderResult<void> execute_maintenance_command(MaintenanceCommand command);

}  // namespace vss::maintenance
