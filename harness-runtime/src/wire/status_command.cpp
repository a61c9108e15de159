// status: measures the target over what the provider recorded writing and
// hands it to the status report. Like the report it only reads: the state
// directory is located, never created, and no lock is taken beyond the
// shared hold of the forward journal's records.lock while it is read.
#include <utility>

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "harness_runtime/status/report_measure.hpp"
#include "harness_runtime/status/status_report.hpp"
#include "wire/protocol_commands.hpp"

namespace vss::wire {
namespace {

// The scope the request names, or the one the provider state records.
ProviderResult<TargetScope> status_scope(const StatusRequest& request, const std::string& target) {
  switch (request.target_scope) {
    case TargetScope::project:
      return TargetScope::project;
    case TargetScope::user_root:
      return refusal(ProviderErrorCode::unsupported_operation,
                     "--target-scope user_root names a target this provider publishes no projection profile for");
    case TargetScope::none:
      break;
  }
  return read_managed_scope(provider_descriptor(), target);
}

}  // namespace

ProviderResult<json::Value> run_status(StatusRequest request) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto managed = locate_target_state(request.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  const std::string& target = managed->target.path;
  auto scope = status_scope(request, target);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto recorded = load_recorded_ownership(descriptor, target, *scope, RecordedFor::any_target);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // An entry in the way of a recorded path (a FIFO, a file where a folder
  // was) has no field of its own in the reply: it is left out of the digest,
  // which then reports drift.
  auto measure = measure_for_report(*managed, *recorded, preserved_entry_names(descriptor));
  if (!measure) return std::unexpected(std::move(measure.error()));
  auto journal = read_journal(managed->state_directory);
  if (!journal) return std::unexpected(to_provider_error(std::move(journal.error())));
  if (!*journal) {
    // A forward apply killed before it published journal.json left its
    // operation open in the forward journal only: shown through the same
    // member, as the journal it would have published.
    auto forward = open_forward_operation(*managed);
    if (!forward) return std::unexpected(std::move(forward.error()));
    if (*forward) *journal = journal_of_forward_operation(**forward);
  }
  return status_report(target, managed->pool.path, measure->digest, *journal, *scope);
}

}  // namespace vss::wire
