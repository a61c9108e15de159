// `status`: what the provider recorded in one target and whether the
// target still matches it. Each line is written as soon as it is known, so
// a later failure leaves the earlier lines on standard output.
#include <string>
#include <utility>
#include <variant>

#include "cli/output.hpp"
#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "maintenance/target_digest.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_system/maintenance/list_report.hpp"

namespace vss::maintenance {
namespace {

// While an operation is pending, the drift it left is not the user's to put
// back before the Pending line has run; an entry in the way is moved aside
// before any command can put the target back. Either is said under the
// usual advice, which stays as it reads.
void print_setup_lines(const ProviderDescriptor& descriptor, const ProviderStateLoad& load,
                       const std::string& target_digest, bool pending, bool in_the_way) {
  if (std::holds_alternative<ProviderStateLoad::Absent>(load.outcome)) {
    cli::write_stdout("Setup    none applied by " + std::string(descriptor.provider_id) + "\n");
    return;
  }
  if (const auto* other = std::get_if<ProviderStateLoad::OtherSchema>(&load.outcome)) {
    cli::write_stdout("Setup    recorded in schema " + std::to_string(other->state_schema) +
                      ", which this build does not write\n");
    cli::write_stdout("         reported as found; nothing was migrated\n");
    return;
  }
  const ProviderState& state = std::get<ProviderStateLoad::Present>(load.outcome).state;
  cli::write_stdout(state.setup_stable_id ? "Setup    " + *state.setup_stable_id + "\n"
                                          : std::string("Setup    none \u2014 the last operation named no setup\n"));
  cli::write_stdout("Applied  operation " + state.operation_id + "\n");
  if (state.target_identity_digest == target_digest) {
    cli::write_stdout("Drift    none\n");
  } else {
    cli::write_stdout("Drift    the target has changed since it was applied\n");
    cli::write_stdout("         run `diff` to see where, or `reinstall` to put it back\n");
    if (pending) {
      cli::write_stdout("         run the command under Pending first\n");
    } else if (in_the_way) {
      cli::write_stdout("         move what is in the way aside first, as shown below\n");
    }
  }
}

}  // namespace

ProviderResult<void> run_status(StatusCommand command) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto managed = locate_target_state(command.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  const std::string& target = managed->target.path;
  auto recorded = load_recorded_ownership(descriptor, target, TargetScope::none, RecordedFor::any_target);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  auto measure = measure_report_digest(*managed, *recorded);
  if (!measure) return std::unexpected(std::move(measure.error()));
  cli::write_stdout("Target   " + target + "\n");
  cli::write_stdout("Identity " + short_digest(measure->digest) + "\n");
  auto pending = pending_operation(*managed);
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto load = load_provider_state(target, descriptor.state_file_name);
  if (!load) return std::unexpected(to_provider_error(std::move(load.error())));
  print_setup_lines(descriptor, *load, measure->digest, pending->has_value(),
                    !measure->in_the_way.empty() || !measure->inside_owned.empty());
  auto slots = list_completed_slots(managed->pool);
  if (!slots) return std::unexpected(to_provider_error(std::move(slots.error())));
  cli::write_stdout("Backups  " + std::to_string(slots->size()) + "\n");
  // The report as the reader knows it ends here; what is pending and what
  // stands in the way follow it, each line ending in its command.
  if (*pending) {
    cli::write_stdout("Pending  " + **pending + "\n");
  } else {
    // A recovery that ended its journal and stopped before it answered: its
    // slot is named here as its reply would have named it.
    auto unanswered = unanswered_recovery_capture(managed->state_directory, managed->pool.path);
    if (!unanswered) return std::unexpected(to_provider_error(std::move(unanswered.error())));
    if (*unanswered) cli::write_stdout("Kept     " + describe_resolved_capture(**unanswered) + "\n");
  }
  print_entries_in_the_way(target, *measure, "In way   ", "         ");
  return {};
}

}  // namespace vss::maintenance
