// recover-operation: resolves what an interrupted configuration apply left
// behind, under the target's lock. Without a journal it sets incomplete
// captures aside and clears a transaction directory no forward operation
// owns; a committed journal is confirmed as its operation's record and
// cleared, keeping what was written since as drift; a prepared
// one has what the target holds now captured into a new slot (a person may
// have edited it since), then its captured slot, its ledger and its saved
// provider state put back. That capture is taken once per journal and named
// beside it: a rerun after a stop or a refusal restores over it and names
// it, and a refusal that left the target as it was takes it back. A rerun
// first compares what the restore would write over with what the target
// may hold if nobody touched it since; bytes someone wrote in between go
// into a further capture, named beside the first, before anything moves. The
// journal is cleared only once everything is back and the reply is
// measured, so any failure leaves it for a rerun. Holds the program placed
// for an operation that no journal names any more are released. A
// forward operation is ended from its own journal: withdrawn when it was
// only prepared, finished when its effects began. Each step is a file of
// wire/recovery/ (see recovery_steps.hpp).
#include <utility>

#include "harness_runtime/config/plan_executor.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "setup_core/lock/target_lock.hpp"
#include "wire/protocol_commands.hpp"
#include "wire/recovery/recovery_steps.hpp"
#include "wire/transaction_leftover.hpp"

namespace vss::wire {
namespace {

ProviderResult<json::Value> recover_locked(const ManagedTarget& managed, bool transaction_cleared,
                                           bool forward_write_ended) {
  auto journal = to_provider_result(read_journal(managed.state_directory));
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto released = recovery_steps::release_ended_operations(managed, *journal);
  if (!released) return std::unexpected(std::move(released.error()));
  released->forward_write = forward_write_ended;
  if (!*journal) return recovery_steps::recover_without_journal(managed, transaction_cleared, *released);
  const Journal& record = **journal;
  auto scope = recovery_steps::read_journal_scope(record);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto recorded = recovery_steps::load_recovery_ownership(managed, *scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (record.phase == JournalPhase::committed) return recovery_steps::recover_committed(managed, record, *scope, *recorded);
  return recovery_steps::recover_prepared(managed, record, *scope, *recorded);
}

}  // namespace

ProviderResult<json::Value> run_recover_operation(RecoverOperationRequest request) {
  auto managed = open_target_state(request.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  bool forward_write_ended = false;
  auto forward_operation = recovery_steps::resolve_forward(*managed, forward_write_ended);
  if (!forward_operation) return std::unexpected(std::move(forward_operation.error()));
  if (*forward_operation) return std::move(**forward_operation);
  // Under a lock of its own, which the forward journal takes when the
  // target has one.
  auto cleared = clear_transaction_leftover(*managed);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  auto lock = to_provider_result(acquire_target_lock(managed->state_directory));
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto reply = recover_locked(*managed, *cleared, forward_write_ended);
  release_target_lock(std::move(*lock));
  return reply;
}

}  // namespace vss::wire
