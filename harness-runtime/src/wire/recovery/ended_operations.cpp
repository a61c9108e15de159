// What operations that ended left behind, and the reply of a run that finds
// no journal.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/backups/native_snapshot.hpp"
#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/apply_effects.hpp"
#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/fs/path_text.hpp"
#include "wire/recovery/recovery_steps.hpp"
#include "wire/recovery/recovery_text.hpp"

namespace vss::wire::recovery_steps {

// Without a journal: incomplete captures set aside, and a transaction
// directory no forward operation owned cleared before the lock was taken.
// The detail opens with what a caller knows a run without a journal to say;
// whatever else this run found and ended follows it.
ProviderResult<json::Value> recover_without_journal(const ManagedTarget& managed, bool transaction_cleared,
                                                    const EndedOperations& ended) {
  constexpr std::string_view kNothingToResolve = "no journal is published; there is nothing to resolve";
  if (ended.forward_write) {
    // Nothing else is said beside it: the write it ended admitted nothing.
    std::string detail = std::string(kNothingToResolve) + "; the forward journal at " +
                         lossy_utf8(join_path(managed.state_directory, forward::kForwardStoreDirectory)) +
                         " was left in the middle of a write that had not changed it yet; that write was ended, it "
                         "admitted no operation, and the target was not changed";
    if (transaction_cleared) detail += "; a transaction directory no forward operation owned was cleared";
    json::Object reply;
    reply.insert("state", json::Value("verified"));
    reply.insert("recovered", json::Value(true));
    reply.insert("detail", json::Value(std::move(detail)));
    return json::Value(std::move(reply));
  }
  auto moved = to_provider_result(quarantine_incomplete_captures(managed.pool));
  if (!moved) return std::unexpected(std::move(moved.error()));
  const std::vector<std::string>& released = ended.released_holds;
  json::Object reply;
  reply.insert("state", json::Value("verified"));
  reply.insert("recovered", json::Value(*moved > 0 || transaction_cleared || !released.empty() || ended.resolved));
  constexpr std::string_view kCapturesRetained =
      "incomplete captures were retained in the backup archive; the target was not changed";
  std::string detail(*moved > 0 ? kCapturesRetained : kNothingToResolve);
  if (ended.resolved) {
    // An earlier run resolved the journal and stopped before it answered.
    detail += "; " + describe_resolved_capture(*ended.resolved);
    reply.insert("backup_ref", json::Value(ended.resolved->backup_ref));
    insert_later_captures(reply, ended.resolved->later_backup_refs);
  }
  if (transaction_cleared) detail += "; a transaction directory no forward operation owned was cleared";
  if (!released.empty()) {
    detail += "; the holds that ended operations left on ";
    for (std::size_t i = 0; i < released.size(); ++i) detail += (i > 0 ? ", " : "") + released[i];
    detail += " were released";
  }
  if (*moved == 0 && (transaction_cleared || !released.empty())) detail += "; the target was not changed";
  reply.insert("detail", json::Value(std::move(detail)));
  return json::Value(std::move(reply));
}

// What operations that ended left open: the program's holds for an
// operation no journal names any more, and a recovery record of another
// operation's, whose slot the reply names when no journal is left (the run
// that resolved it stopped before it answered).
ProviderResult<EndedOperations> release_ended_operations(const ManagedTarget& managed,
                                                         const std::optional<Journal>& journal) {
  EndedOperations ended;
  std::optional<std::string> open_operation;
  if (journal) open_operation = journal->operation_id;
  auto recorded = read_recovery_capture(managed.state_directory);
  if (recorded && *recorded && (!journal || journal->phase != JournalPhase::prepared ||
                                (*recorded)->operation_id != journal->operation_id)) {
    if (!journal) {
      auto slot = read_slot_record(join_path(managed.pool.path, (*recorded)->backup_ref));
      if (slot && *slot) ended.resolved = **recorded;
    }
    if (auto cleared = to_provider_result(clear_recovery_capture(managed.state_directory)); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  auto released = to_provider_result(release_operation_holds(managed.pool, open_operation));
  if (!released) return std::unexpected(std::move(released.error()));
  ended.released_holds = std::move(*released);
  return ended;
}

}  // namespace vss::wire::recovery_steps
