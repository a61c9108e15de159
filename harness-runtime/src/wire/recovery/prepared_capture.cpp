// What the target holds before a prepared journal's slot goes back over it,
// captured into a slot of its own, once per journal, and again for what is
// written into it between runs of recovery.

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
#include "harness_runtime/config/captured_content.hpp"
#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "harness_runtime/config/plan_executor.hpp"
#include "harness_runtime/config/recorded_paths.hpp"
#include "harness_runtime/backups/whole_file.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "harness_runtime/journal/recovery_window.hpp"
#include "harness_runtime/wire/forward/forward_configuration.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/lock/target_lock.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/store/held_store.hpp"
#include "wire/protocol_commands.hpp"
#include "wire/transaction_leftover.hpp"
#include "wire/recovery/recovery_steps.hpp"
#include "wire/recovery/recovery_text.hpp"

namespace vss::wire::recovery_steps {
namespace {

// The provider state as the target holds it now; one that does not read is
// not captured (the slot it would go back from holds none).
std::optional<ProviderState> current_provider_state(const std::string& target) {
  auto loaded = load_provider_state(target, provider_descriptor().state_file_name);
  if (!loaded) return std::nullopt;
  auto* present = std::get_if<ProviderStateLoad::Present>(&loaded->outcome);
  if (present == nullptr) return std::nullopt;
  return std::move(present->state);
}

// What putting the journal's slot back may write or remove: the effect of
// a restore from it, and the paths its own write set names.
ProviderResult<CaptureEffectFacts> restore_effect(const ManagedTarget& managed, const LoadedSlot& slot,
                                                  TargetScope scope) {
  auto effect = capture_effect_of(managed.target.path, scope, managed.pool,
                                  RestoreEffect{.backup_ref = slot.record.backup_ref});
  if (effect && slot.record.write_set) {
    effect->written_paths.insert(effect->written_paths.end(), slot.record.write_set->begin(),
                                 slot.record.write_set->end());
  }
  return effect;
}

// The target-relative paths the restore of the journal's slot may write or
// remove, sorted: the effect's, the recorded ones and the slot's write set.
Result<std::vector<std::string>> restore_reach_names(const LoadedSlot& slot, const std::vector<std::string>& recorded,
                                                     const CaptureEffectFacts& effect) {
  auto names = list_effect_write_set(effect);
  if (!names) return std::unexpected(std::move(names.error()));
  names->insert(names->end(), recorded.begin(), recorded.end());
  if (slot.record.write_set) names->insert(names->end(), slot.record.write_set->begin(), slot.record.write_set->end());
  std::ranges::sort(*names);
  names->erase(std::unique(names->begin(), names->end()), names->end());
  return names;
}

// Everything the restore of the journal's slot may write or remove, as one
// text: the tree of those paths and of the provider state file, a native
// slot's whole surface, and the ledger. Two equal measurements mean the
// restore changed nothing.
Result<std::string> measure_restore_reach(const ManagedTarget& managed, const LoadedSlot& slot, TargetScope scope,
                                          const std::vector<std::string>& recorded,
                                          const CaptureEffectFacts& effect) {
  auto names = restore_reach_names(slot, recorded, effect);
  if (!names) return std::unexpected(std::move(names.error()));
  names->emplace_back(provider_descriptor().state_file_name);
  auto tree = build_target_manifest(managed.target, *names, {});
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::string reach = std::move(*tree);
  if (slot.record.native_snapshot) {
    auto state = measure_native_state(managed.target.path, scope);
    if (!state) return std::unexpected(std::move(state.error()));
    auto digest = native_snapshot_digest(state->snapshot);
    if (!digest) return std::unexpected(std::move(digest.error()));
    reach += " " + *digest;
  }
  auto ledger = read_whole_file(join_path(managed.state_directory, kWrittenFieldsLedgerName), kWrittenFieldsMaxBytes);
  if (!ledger && ledger.error() != ENOENT) {
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot read the ledger", ledger.error());
  }
  reach += ledger ? " ledger " + std::to_string(ledger->size()) + " " + *ledger : " no ledger";
  return reach;
}

// Whether reference names a completed slot this recovery made for the
// journal's operation. A slot that never completed was a run's copy cut
// short, with the target not touched since it began: it goes. Anything else
// is passed over.
ProviderResult<bool> completed_capture(const ManagedTarget& managed, const Journal& journal,
                                       const std::string& reference) {
  const std::string slot = join_path(managed.pool.path, reference);
  auto present = os::stat_at(os::kWorkingDirectory, slot, os::Follow::no);
  if (!present) return false;
  auto record = read_slot_record(slot);
  if (!record) return false;
  if (!*record) {
    if (auto discarded = discard_slot(managed.pool, reference); !discarded) {
      return std::unexpected(not_recovered(discarded.error()));
    }
    return false;
  }
  return (*record)->operation == "recover-operation" && (*record)->operation_id == journal.operation_id;
}

}  // namespace

ProviderResult<std::vector<std::string>> paths_restore_reaches(const ManagedTarget& managed, const LoadedSlot& slot,
                                                               TargetScope scope,
                                                               const std::vector<std::string>& recorded) {
  auto effect = restore_effect(managed, slot, scope);
  if (!effect) return std::unexpected(std::move(effect.error()));
  auto names = restore_reach_names(slot, recorded, *effect);
  if (!names) return std::unexpected(not_recovered(names.error()));
  auto reached = paths_effect_reached(slot);
  if (!reached) return std::unexpected(std::move(reached.error()));
  names->insert(names->end(), reached->begin(), reached->end());
  std::ranges::sort(*names);
  names->erase(std::unique(names->begin(), names->end()), names->end());
  return std::move(*names);
}

// Whether what the restore may change measures as it did before it began;
// a measurement that fails counts as changed.
bool reach_unchanged(const ManagedTarget& managed, const LoadedSlot& slot, TargetScope scope,
                     const std::vector<std::string>& recorded, const std::string& reach_before) {
  auto effect = restore_effect(managed, slot, scope);
  if (!effect) return false;
  auto reach = measure_restore_reach(managed, slot, scope, recorded, *effect);
  return reach && *reach == reach_before;
}

// The captures earlier runs of recovery took for this journal, as its
// record names them: none when the first is not a completed capture of
// this operation's. A later capture that is not is dropped from the record.
ProviderResult<std::optional<RecoveryCapture>> earlier_capture(const ManagedTarget& managed, const Journal& journal) {
  auto recorded = read_recovery_capture(managed.state_directory);
  if (!recorded || !*recorded || (*recorded)->operation_id != journal.operation_id) {
    return std::optional<RecoveryCapture>();
  }
  RecoveryCapture capture = std::move(**recorded);
  auto first = completed_capture(managed, journal, capture.backup_ref);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::optional<RecoveryCapture>();
  std::vector<std::string> later;
  for (const std::string& reference : capture.later_backup_refs) {
    auto completed = completed_capture(managed, journal, reference);
    if (!completed) return std::unexpected(std::move(completed.error()));
    if (*completed) later.push_back(reference);
  }
  if (later.size() != capture.later_backup_refs.size()) {
    capture.later_backup_refs = std::move(later);
    if (auto noted = write_recovery_capture(capture, managed.state_directory); !noted) {
      return std::unexpected(not_recovered(noted.error()));
    }
  }
  return std::optional(std::move(capture));
}

// What the target holds now, copied into a new slot before recovery puts
// the journal's slot back: a person may have edited it since the apply
// stopped, or, when `earlier` names the captures of earlier runs, since
// those runs began. The capture takes the recorded paths and every path
// the restore writes or removes; a native slot's surface is captured whole.
// Its slot is named beside the journal before the copy begins, so that a
// later run takes no second capture of the same bytes, and retention waits
// for the journal to go. A failure leaves the target as it is, no new slot
// behind and the record as it was.
ProviderResult<RecoveryCaptureSlot> take_capture(const ManagedTarget& managed, const Journal& journal,
                                                 const LoadedSlot& slot, TargetScope scope,
                                                 const std::vector<std::string>& recorded,
                                                 const std::optional<RecoveryCapture>& earlier) {
  const std::string& target = managed.target.path;
  auto effect = restore_effect(managed, slot, scope);
  if (!effect) return std::unexpected(std::move(effect.error()));
  auto digest = measure_recorded(managed, recorded);
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto reach = measure_restore_reach(managed, slot, scope, recorded, *effect);
  if (!reach) return std::unexpected(not_recovered(reach.error()));
  auto reference = next_slot_name(managed.pool);
  if (!reference) return std::unexpected(not_recovered(reference.error()));
  CaptureContext context;
  context.operation = "recover-operation";
  context.operation_id = journal.operation_id;
  context.precondition_digest = std::move(*digest);
  context.provider_state = current_provider_state(target);
  if (context.provider_state) {
    context.setup_id = context.provider_state->setup_stable_id;
    context.setup_definition_digest = context.provider_state->setup_definition_digest;
    context.written_paths = context.provider_state->written_paths;
  }
  auto write_set = to_provider_result(list_effect_write_set(*effect));
  if (!write_set) return std::unexpected(std::move(write_set.error()));
  context.write_set = std::move(*write_set);
  context.slot_name = *reference;
  context.retention = Retention::deferred;
  RecoveryCapture record{journal.operation_id, *reference, {}};
  if (earlier) {
    record = *earlier;
    record.later_backup_refs.push_back(*reference);
  }
  if (auto noted = write_recovery_capture(record, managed.state_directory); !noted) {
    return std::unexpected(not_recovered(noted.error()));
  }
  const auto captured = [&]() -> Result<std::string> {
    if (slot.record.native_snapshot) {
      auto state = measure_native_state(target, scope);
      if (!state) return std::unexpected(std::move(state.error()));
      return capture_native_payload(managed.pool, target, *state, context);
    }
    auto entries = list_capture_entries(target, scope, recorded, *effect);
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (auto linked = refuse_linked_owned_paths(target, *entries); !linked) return std::unexpected(linked.error());
    return capture_backup_payload(managed.pool, target, *entries, context);
  }();
  if (!captured) {
    // The slot first, then its name in the record: a stop between them
    // leaves a record naming no slot, which the next run passes over.
    if (discard_slot(managed.pool, *reference)) {
      (void)(earlier ? write_recovery_capture(*earlier, managed.state_directory)
                     : clear_recovery_capture(managed.state_directory));
    }
    return std::unexpected(not_recovered(captured.error()));
  }
  return RecoveryCaptureSlot{std::move(record), std::move(*reach)};
}

// The captures of earlier runs, and a further one when the restore would
// write over or remove bytes that none of them, nor the journal's slot,
// holds at their path: someone wrote them after the first run began (into
// a file the restore removed, or over one it had not reached yet).
ProviderResult<RecoveryCaptureSlot> capture_written_since(const ManagedTarget& managed, const Journal& journal,
                                                          const LoadedSlot& slot, TargetScope scope,
                                                          const std::vector<std::string>& recorded,
                                                          RecoveryCapture earlier) {
  std::vector<LoadedSlot> known{slot};
  std::vector<std::string> captures{earlier.backup_ref};
  captures.insert(captures.end(), earlier.later_backup_refs.begin(), earlier.later_backup_refs.end());
  for (const std::string& reference : captures) {
    auto checked = check_backup_reference(reference);
    if (!checked) return std::unexpected(not_recovered(checked.error()));
    auto loaded = load_slot(managed.pool.path, *checked);
    if (!loaded) return std::unexpected(not_recovered(loaded.error()));
    known.push_back(std::move(*loaded));
  }
  auto effect = restore_effect(managed, slot, scope);
  if (!effect) return std::unexpected(std::move(effect.error()));
  auto names = restore_reach_names(slot, recorded, *effect);
  if (!names) return std::unexpected(not_recovered(names.error()));
  auto written = find_content_written_since(managed.target.path, scope, *names, known);
  if (!written) return std::unexpected(not_recovered(written.error()));
  if (written->empty()) return RecoveryCaptureSlot{std::move(earlier), std::nullopt};
  if (earlier.later_backup_refs.size() >= kMaxLaterCaptures) {
    return std::unexpected(recovery_refusal(
        "the target was written into between runs of recovery more than " + std::to_string(kMaxLaterCaptures) +
        " times (now " + lossy_utf8((*written)[0]) +
        "); the target was not changed and the journal was preserved: move what was written since out of the "
        "target, then run the same recover-operation again: " +
        recover_operation_command(managed.target.path)));
  }
  return take_capture(managed, journal, slot, scope, recorded, earlier);
}

// Takes back the capture this run took last, the slot first, then its name
// in the record; true when both went.
bool discard_last_capture(const ManagedTarget& managed, RecoveryCapture record) {
  if (record.later_backup_refs.empty()) {
    return discard_slot(managed.pool, record.backup_ref) && clear_recovery_capture(managed.state_directory);
  }
  const std::string last = record.later_backup_refs.back();
  record.later_backup_refs.pop_back();
  return discard_slot(managed.pool, last) && write_recovery_capture(record, managed.state_directory);
}

}  // namespace vss::wire::recovery_steps
