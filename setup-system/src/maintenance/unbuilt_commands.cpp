// The maintenance commands that this build does not carry yet. Each says so
// plainly; wiring one in moves its function to a file of its own.
#include "maintenance/maintenance_commands.hpp"

namespace vss::maintenance {

ProviderResult<void> run_software(SoftwareCommand) { return std::unexpected(not_available_in_this_build("software")); }
ProviderResult<void> run_rollback(RollbackCommand) { return std::unexpected(not_available_in_this_build("rollback")); }

}  // namespace vss::maintenance
