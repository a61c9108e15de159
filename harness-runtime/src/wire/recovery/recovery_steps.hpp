// The steps of recover-operation, each in a file named for it; the command
// (wire/recover_operation_command.cpp) calls them in order:
//   1. resolve_forward: a forward operation ended from its own journal;
//   2. release_ended_operations: what ended operations left open;
//   3. recover_without_journal, when no journal is published;
//   4. recover_committed, or recover_prepared: the journal resolved;
//   5. clear_resolved_journal: the journal cleared and the reply made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/journal/journal_record.hpp"
#include "setup_core/json/value.hpp"

namespace vss::wire::recovery_steps {

// ---- 1. a forward operation (forward_ending.cpp) ----

// A forward operation is never restored from a backup it does not have: it
// is ended from its own journal, before the backup road's recovery, which
// would take its journal.json for one of its own. A forward journal that a
// report could not read is opened for writing all the same: a write cut
// short is rolled back by the opening, and one that had not begun to change
// the journal is ended there (forward_write_ended says so). Either way the
// journal then holds its last commit, and an operation whose effects began
// was admitted by an earlier commit, so it is found and finished.
[[nodiscard]] ProviderResult<std::optional<json::Value>> resolve_forward(const ManagedTarget& managed,
                                                                        bool& forward_write_ended);

// ---- 2-3. what ended operations left (ended_operations.cpp) ----

// What a run finds that ended operations left behind.
struct EndedOperations {
  std::vector<std::string> released_holds;
  // The capture of a recovery whose journal is gone.
  std::optional<RecoveryCapture> resolved;
  // A write of the forward journal, stopped before it held anything, ended.
  bool forward_write = false;
};

// What operations that ended left open: the program's holds for an
// operation no journal names any more, and a recovery record of another
// operation's, whose slot the reply names when no journal is left (the run
// that resolved it stopped before it answered).
[[nodiscard]] ProviderResult<EndedOperations> release_ended_operations(const ManagedTarget& managed,
                                                                       const std::optional<Journal>& journal);

// Without a journal: incomplete captures set aside, and a transaction
// directory no forward operation owned cleared before the lock was taken.
[[nodiscard]] ProviderResult<json::Value> recover_without_journal(const ManagedTarget& managed,
                                                                  bool transaction_cleared,
                                                                  const EndedOperations& ended);

// ---- what the journal names (journal_records.cpp) ----

// The recorded ownership of the provider state, its refusal as recovery's.
[[nodiscard]] ProviderResult<std::vector<std::string>> load_recovery_ownership(const ManagedTarget& managed,
                                                                               TargetScope scope);
[[nodiscard]] ProviderResult<TargetScope> read_journal_scope(const Journal& journal);
[[nodiscard]] ProviderResult<std::string> measure_recorded(const ManagedTarget& managed,
                                                           const std::vector<std::string>& recorded);
// The slot the journal names, verified complete.
[[nodiscard]] ProviderResult<LoadedSlot> load_journal_slot(const ManagedTarget& managed, const Journal& journal);
[[nodiscard]] ProviderResult<void> check_saved_state_belongs(const ManagedTarget& managed, const SlotRecord& record);
// The slots a recovery record names: its first capture and the later ones.
[[nodiscard]] std::vector<std::string> captures_named_by(const RecoveryCapture& captured);
// The paths the effect of a slot's operation may have written: the slot's
// payload files, its write set, and the provider state file.
[[nodiscard]] ProviderResult<std::vector<std::string>> paths_effect_reached(const LoadedSlot& slot);

// ---- before the first change (owned_entries.cpp) ----

// Refuses what stands at a path the recovery reads or writes (relative to
// the target), or at a folder on its way, that it cannot go past: a FIFO, a
// socket or a device at the path or anywhere in a folder there (the restore
// copies and walks it whole), anything but a folder on the way. Each entry
// is looked at without following a link and never opened but a folder; the
// refusal (entry_in_the_way) names the entry and the line that moves it
// aside. Nothing is changed either way.
[[nodiscard]] ProviderResult<void> refuse_entries_in_the_way(const ManagedTarget& managed,
                                                             const std::vector<std::string>& paths);

// ---- 4. a committed journal (committed_journal.cpp) ----

// A committed change is done: the journal goes whatever was written into
// the target since, and that stays where it is. The provider state keeps the
// identity the change recorded, so status reports those bytes as drift and
// the next change takes the target as it finds it.
[[nodiscard]] ProviderResult<json::Value> recover_committed(const ManagedTarget& managed, const Journal& journal,
                                                            TargetScope scope,
                                                            const std::vector<std::string>& recorded);

// ---- 4. a prepared journal: the capture (prepared_capture.cpp) ----

// What runs of recovery captured the target into before restoring.
struct RecoveryCaptureSlot {
  RecoveryCapture record;
  // When this run took the last of those captures: what the restore may
  // change, measured before it began, so that a refusal can tell whether it
  // changed anything.
  std::optional<std::string> reach_before;
};

// The captures earlier runs of recovery took for this journal, as its
// record names them: none when the first is not a completed capture of
// this operation's. A later capture that is not is dropped from the record.
[[nodiscard]] ProviderResult<std::optional<RecoveryCapture>> earlier_capture(const ManagedTarget& managed,
                                                                             const Journal& journal);

// What the target holds now, copied into a new slot before recovery puts
// the journal's slot back (see prepared_capture.cpp). A failure leaves the
// target as it is, no new slot behind and the record as it was.
[[nodiscard]] ProviderResult<RecoveryCaptureSlot> take_capture(const ManagedTarget& managed, const Journal& journal,
                                                               const LoadedSlot& slot, TargetScope scope,
                                                               const std::vector<std::string>& recorded,
                                                               const std::optional<RecoveryCapture>& earlier);

// The captures of earlier runs, and a further one when the restore would
// write over or remove bytes that none of them, nor the journal's slot,
// holds at their path.
[[nodiscard]] ProviderResult<RecoveryCaptureSlot> capture_written_since(const ManagedTarget& managed,
                                                                        const Journal& journal,
                                                                        const LoadedSlot& slot, TargetScope scope,
                                                                        const std::vector<std::string>& recorded,
                                                                        RecoveryCapture earlier);

// Every path (relative to the target) the restore of the journal's slot
// reads, writes or removes: the effect of a restore from it, the recorded
// paths, the slot's write set and payload files, the provider state file.
[[nodiscard]] ProviderResult<std::vector<std::string>> paths_restore_reaches(const ManagedTarget& managed,
                                                                             const LoadedSlot& slot,
                                                                             TargetScope scope,
                                                                             const std::vector<std::string>& recorded);

// Whether what the restore may change measures as it did before it began;
// a measurement that fails counts as changed.
[[nodiscard]] bool reach_unchanged(const ManagedTarget& managed, const LoadedSlot& slot, TargetScope scope,
                                   const std::vector<std::string>& recorded, const std::string& reach_before);

// Takes back the capture this run took last, the slot first, then its name
// in the record; true when both went.
[[nodiscard]] bool discard_last_capture(const ManagedTarget& managed, RecoveryCapture record);

// ---- 4. a prepared journal: the restore (prepared_restore.cpp) ----

// The journal's slot put back over the target, once what the target holds
// is captured.
[[nodiscard]] ProviderResult<json::Value> recover_prepared(const ManagedTarget& managed, const Journal& journal,
                                                           TargetScope scope,
                                                           const std::vector<std::string>& recorded_before);

// ---- 5. the reply (resolved_reply.cpp) ----

// What the reply of a resolved journal says of the target: its digest as
// recovery left it, the identity the provider state records (the same, but
// where someone wrote into the target after a commit) and what says so.
struct ResolvedTarget {
  std::string digest;
  std::string identity;
  std::optional<std::string> detail;
};

// Clears the journal that recovery resolved, then replies with its phase,
// the slot the target was restored from (if it was) and the target as
// recovery left it.
[[nodiscard]] ProviderResult<json::Value> clear_resolved_journal(const ManagedTarget& managed, const Journal& journal,
                                                                 const std::optional<std::string>& restored_from,
                                                                 const ResolvedTarget& resolved,
                                                                 const RecoveryCapture* captured = nullptr);

}  // namespace vss::wire::recovery_steps
