// One function per maintenance command; execute_maintenance_command picks
// the one of the command's form. A command is wired in by giving its
// function a body in a file of its own.
#pragma once

#include "setup_core/error.hpp"
#include "setup_system/maintenance/maintenance_command.hpp"

namespace vss::maintenance {

[[nodiscard]] ProviderResult<void> run_list(ListCommand command);
[[nodiscard]] ProviderResult<void> run_status(StatusCommand command);
[[nodiscard]] ProviderResult<void> run_install(InstallCommand command);
[[nodiscard]] ProviderResult<void> run_hold(HoldCommand command);
[[nodiscard]] ProviderResult<void> run_release(ReleaseCommand command);
[[nodiscard]] ProviderResult<void> run_software(SoftwareCommand command);
[[nodiscard]] ProviderResult<void> run_rollback(RollbackCommand command);
[[nodiscard]] ProviderResult<void> run_reinstall(ReinstallCommand command);
[[nodiscard]] ProviderResult<void> run_select(SelectCommand command);
[[nodiscard]] ProviderResult<void> run_backups(BackupsCommand command);
[[nodiscard]] ProviderResult<void> run_restore(RestoreCommand command);
[[nodiscard]] ProviderResult<void> run_adopt(AdoptCommand command);
[[nodiscard]] ProviderResult<void> run_remove(RemoveCommand command);
[[nodiscard]] ProviderResult<void> run_diff(DiffCommand command);

}  // namespace vss::maintenance
