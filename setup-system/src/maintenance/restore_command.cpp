// `restore`: a backup slot put back through the plan executor, the current
// target captured first.
#include "cli/output.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "setup_system/maintenance/plan_and_apply.hpp"

namespace vss::maintenance {

ProviderResult<void> run_restore(RestoreCommand command) {
  auto result = plan_and_apply_operation(command.target, OperationKind::restore,
                                         ApplyEffect(RestoreEffect{command.backup}), Applied{});
  if (!result) return std::unexpected(std::move(result.error()));
  const std::string first = command.backup ? "Restored " + *command.backup + " into " + command.target + ".\n"
                                           : "Restored the most recent backup into " + command.target + ".\n";
  cli::write_stdout(first + "  state before this restore captured as " + recorded_backup_ref(*result) + "\n");
  return {};
}

}  // namespace vss::maintenance
