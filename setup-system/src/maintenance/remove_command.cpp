// `remove`: the files the provider recorded writing taken out through the
// plan executor; a target with no provider state is left as it is, and one
// that waits for recovery is refused with the command that recovers it.
#include "cli/output.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "maintenance/recorded_state.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_system/maintenance/plan_and_apply.hpp"

namespace vss::maintenance {

ProviderResult<void> run_remove(RemoveCommand command) {
  const std::string provider_id(provider_descriptor().provider_id);
  auto state = read_recorded_state(command.target);
  if (!state) return std::unexpected(std::move(state.error()));
  // A killed install leaves files and no record, and a killed forward apply
  // may leave an open operation and nothing else: either is resolved first,
  // never reported as nothing to remove nor removed around.
  if (auto nothing = require_nothing_pending(command.target); !nothing) return nothing;
  if (!state->state) {
    cli::write_stdout("Nothing to remove: " + provider_id + " has applied no setup at " +
                      lossy_utf8(state->target.path) + ", and none of what it declares is here.\n");
    return {};
  }
  auto result = plan_and_apply_operation(command.target, OperationKind::remove, ApplyEffect(RemoveEffect{}), Applied{});
  if (!result) return std::unexpected(std::move(result.error()));
  cli::write_stdout("Removed the files " + provider_id + " recorded writing from " + command.target + ".\n" +
                    "  " + std::string(kOnlyRecordedFilesNote) + "\n" +
                    "  previous state captured as " + recorded_backup_ref(*result) + "\n" +
                    "  restore it with:  restore --target " + text::shell_word(command.target) + "\n");
  return {};
}

}  // namespace vss::maintenance
