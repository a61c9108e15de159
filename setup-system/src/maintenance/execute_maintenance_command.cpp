/*
 * Runs a parsed maintenance command by sending each form to its own run function. When the command
 * fails, the error is passed through name_the_same_command together with the line as typed. The
 * typed line has to be taken before dispatch, because the command is moved into the dispatcher.
 */
#include "setup_system/maintenance/execute_maintenance_command.hpp"

#include <string>
#include <type_traits>

#include "harness_runtime/config/target_file.hpp"
#include "maintenance/command_line.hpp"
#include "maintenance/maintenance_commands.hpp"

namespace vss::maintenance {

namespace {

ProviderResult<void> dispatch_command(MaintenanceCommand command) {
  return std::visit(
      [](auto&& form) -> ProviderResult<void> {
        using Form = std::decay_t<decltype(form)>;
        // The branches are tried in order, and any form that no branch above names goes to
        // run_diff.
        if constexpr (std::is_same_v<Form, ListCommand>) return run_list(std::move(form));
        else if constexpr (std::is_same_v<Form, StatusCommand>) return run_status(std::move(form));
        else if constexpr (std::is_same_v<Form, InstallCommand>) return run_install(std::move(form));
        else if constexpr (std::is_same_v<Form, HoldCommand>) return run_hold(std::move(form));
        else if constexpr (std::is_same_v<Form, ReleaseCommand>) return run_release(std::move(form));
        else if constexpr (std::is_same_v<Form, SoftwareCommand>) return run_software(std::move(form));
        else if constexpr (std::is_same_v<Form, RollbackCommand>) return run_rollback(std::move(form));
        else if constexpr (std::is_same_v<Form, ReinstallCommand>) return run_reinstall(std::move(form));
        else if constexpr (std::is_same_v<Form, SelectCommand>) return run_select(std::move(form));
        else if constexpr (std::is_same_v<Form, BackupsCommand>) return run_backups(std::move(form));
        else if constexpr (std::is_same_v<Form, RestoreCommand>) return run_restore(std::move(form));
        else if constexpr (std::is_same_v<Form, AdoptCommand>) return run_adopt(std::move(form));
        else if constexpr (std::is_same_v<Form, RemoveCommand>) return run_remove(std::move(form));
        else return run_diff(std::move(form));
      },
      std::move(command));
}

}  // namespace

// A refusal that asks for the same command again is given it as typed.
ProviderResult<void> execute_maintenance_command(MaintenanceCommand command) {
  // Must come before the move on the next line. Forms that only read give nullopt here.
  const std::optional<std::string> line = typed_command_line(command);
  auto done = dispatch_command(std::move(command));
  // Only the failure of a form that has a typed line is rewritten; successes and all other
  // failures pass through unchanged.
  if (!done && line) return std::unexpected(name_the_same_command(std::move(done.error()), *line));
  return done;
}

}  // namespace vss::maintenance
