// `hold` and `release`: a slot's hold marker written or removed through the
// backup pool. Neither takes the target lock; the pool's retention checks
// the marker again after moving a slot out, so a slot reported held stays.
#include "cli/output.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/text/shell_word.hpp"
#include "harness_runtime/maintenance/backup_references.hpp"

namespace vss::maintenance {

// The backup reference is resolved against the target's pool, then the hold marker is written.
// hold_slot reports true for a new hold and false for a slot already held. With no --reason given,
// the default hold reason is recorded.
ProviderResult<void> run_hold(HoldCommand command) {
  auto managed = target_backup_pool(command.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  auto reference = resolve_backup_ref(managed->pool, command.backup, "hold");
  if (!reference) return std::unexpected(std::move(reference.error()));
  const std::string reason = command.reason ? *command.reason : std::string(default_hold_reason());
  auto held = hold_slot(managed->pool, *reference, reason);
  if (!held) return std::unexpected(to_provider_error(std::move(held.error())));
  std::string report;
  if (*held) {
    report = *reference + " is held (" + reason + "). Retention will not reclaim it until it is released.\n";
  } else {
    // For a slot already held, the report shows the reason the existing marker carries, read back
    // with find_hold, not the reason passed in. A marker with no recorded reason is shown with the
    // default reason.
    auto recorded = find_hold(managed->pool, *reference);
    if (!recorded) return std::unexpected(to_provider_error(std::move(recorded.error())));
    report = *reference + " was already held (" + recorded->value_or(std::string(default_hold_reason())) + ").\n";
  }
  // Both branches end with the release command line. The reference and the canonical target path
  // are shell-quoted, so the line can be pasted as it is.
  report += "  release it with:  release --backup " + text::shell_word(*reference) + " --target " +
            text::shell_word(lossy_utf8(managed->target.path)) + "\n";
  cli::write_stdout(report);
  return {};
}

// This works like run_hold but takes no reason. When release_slot returns false, no marker was
// there; that is reported, and the command still succeeds.
ProviderResult<void> run_release(ReleaseCommand command) {
  auto managed = target_backup_pool(command.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  auto reference = resolve_backup_ref(managed->pool, command.backup, "release");
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto released = release_slot(managed->pool, *reference);
  if (!released) return std::unexpected(to_provider_error(std::move(released.error())));
  cli::write_stdout(*released ? *reference + " is released and will be reclaimed like any other slot.\n"
                              : *reference + " was not held; nothing to release.\n");
  return {};
}

}  // namespace vss::maintenance
