// The maintenance commands that this build does not carry yet. Each says so
// plainly; wiring one in moves its function to a file of its own.
#include "maintenance/maintenance_commands.hpp"

namespace vss::maintenance {

ProviderResult<void> run_status(StatusCommand) { return std::unexpected(not_available("status")); }
ProviderResult<void> run_install(InstallCommand) { return std::unexpected(not_available("install")); }
ProviderResult<void> run_hold(HoldCommand) { return std::unexpected(not_available("hold")); }
ProviderResult<void> run_release(ReleaseCommand) { return std::unexpected(not_available("release")); }
ProviderResult<void> run_software(SoftwareCommand) { return std::unexpected(not_available("software")); }
ProviderResult<void> run_rollback(RollbackCommand) { return std::unexpected(not_available("rollback")); }
ProviderResult<void> run_reinstall(ReinstallCommand) { return std::unexpected(not_available("reinstall")); }
ProviderResult<void> run_select(SelectCommand) { return std::unexpected(not_available("select")); }
ProviderResult<void> run_backups(BackupsCommand) { return std::unexpected(not_available("backups")); }
ProviderResult<void> run_restore(RestoreCommand) { return std::unexpected(not_available("restore")); }
ProviderResult<void> run_adopt(AdoptCommand) { return std::unexpected(not_available("adopt")); }
ProviderResult<void> run_remove(RemoveCommand) { return std::unexpected(not_available("remove")); }
ProviderResult<void> run_diff(DiffCommand) { return std::unexpected(not_available("diff")); }

}  // namespace vss::maintenance
