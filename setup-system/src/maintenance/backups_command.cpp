// `backups`: the completed slots of a target, newest first, with the one a
// plain `restore` takes and the held ones marked. Lines are written as they
// are known, so a failed hold lookup leaves the slots before it printed.
#include <string>
#include <utility>

#include "cli/output.hpp"
#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "harness_runtime/maintenance/backup_references.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "maintenance/recorded_state.hpp"

namespace vss::maintenance {

ProviderResult<void> run_backups(BackupsCommand command) {
  auto managed = target_backup_pool(command.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  auto slots = list_completed_slots(managed->pool);
  if (!slots) return std::unexpected(to_provider_error(std::move(slots.error())));
  auto pending = pending_operation(*managed);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (slots->empty()) {
    cli::write_stdout("No backups. One is captured before every change.\n");
  } else {
    cli::write_stdout("Backups of " + managed->target.path + ", newest first:\n");
    cli::write_stdout("\n");
    bool newest = true;
    for (const SlotRecord& slot : *slots) {
      std::string marker = newest ? "  (restored by default)" : "";
      newest = false;
      auto hold = find_hold(managed->pool, slot.backup_ref);
      if (!hold) return std::unexpected(to_provider_error(std::move(hold.error())));
      if (*hold) marker += "  (held: " + **hold + ")";
      cli::write_stdout("  " + slot.backup_ref + marker + "\n");
      cli::write_stdout("      before " + slot.operation + ", setup " + (slot.setup_id ? *slot.setup_id : "none") +
                        "\n");
    }
    cli::write_stdout("\n");
    cli::write_stdout("Restore a specific one with:  restore --backup <ref> --target <dir>\n");
  }
  // An incomplete slot is no backup yet: the line under the listing says
  // what completes it.
  if (*pending) {
    cli::write_stdout("\n");
    cli::write_stdout(unfinished_operation_said(**pending) + "\n");
  }
  return {};
}

}  // namespace vss::maintenance
