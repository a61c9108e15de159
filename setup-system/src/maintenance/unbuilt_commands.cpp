// The maintenance commands that this build does not carry yet. Each says so
// plainly; wiring one in moves its function to a file of its own.
#include "maintenance/maintenance_commands.hpp"

namespace vss::maintenance {

ProviderResult<void> run_install(InstallCommand) { return std::unexpected(not_available_in_this_build("install")); }
ProviderResult<void> run_hold(HoldCommand) { return std::unexpected(not_available_in_this_build("hold")); }
ProviderResult<void> run_release(ReleaseCommand) { return std::unexpected(not_available_in_this_build("release")); }
ProviderResult<void> run_reinstall(ReinstallCommand) { return std::unexpected(not_available_in_this_build("reinstall")); }
ProviderResult<void> run_select(SelectCommand) { return std::unexpected(not_available_in_this_build("select")); }
ProviderResult<void> run_restore(RestoreCommand) { return std::unexpected(not_available_in_this_build("restore")); }
ProviderResult<void> run_adopt(AdoptCommand) { return std::unexpected(not_available_in_this_build("adopt")); }
ProviderResult<void> run_remove(RemoveCommand) { return std::unexpected(not_available_in_this_build("remove")); }

}  // namespace vss::maintenance
