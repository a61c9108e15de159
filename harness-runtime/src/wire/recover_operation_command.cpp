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
// only prepared, finished when its effects began.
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

namespace vss::wire {
namespace {

// What a run finds that ended operations left behind.
struct EndedOperations {
  std::vector<std::string> released_holds;
  // The capture of a recovery whose journal is gone.
  std::optional<RecoveryCapture> resolved;
  // A write of the forward journal, stopped before it held anything, ended.
  bool forward_write = false;
};

ProviderError recovery_refusal(std::string message) {
  return ProviderError::refusal(ProviderErrorCode::recovery_required, std::move(message));
}

// A failure of the restore, with the system's cause when it has one: the
// refusal says what to mend before recovery runs again.
ProviderError restore_failure(const RuntimeError& error) {
  ProviderError refused = to_provider_error(error);
  if (error.source && error.source->os_error != 0) refused.message += ": " + describe_os_error(error.source->os_error);
  return refused;
}

template <typename T>
ProviderResult<T> with_cause(Result<T> result) {
  if (!result) return std::unexpected(restore_failure(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The reply's names of the captures that later runs took.
void insert_later_captures(json::Object& reply, const std::vector<std::string>& later) {
  if (later.empty()) return;
  json::Array names;
  for (const std::string& reference : later) names.emplace_back(reference);
  reply.insert("later_backup_refs", json::Value(std::move(names)));
}

// What a refusal or a reply adds for the captures later runs took.
std::string later_captures_text(const std::vector<std::string>& later) {
  if (later.empty()) return "";
  std::string text = ", what was written into it between runs of recovery is kept in ";
  for (std::size_t i = 0; i < later.size(); ++i) text += (i > 0 ? ", " : "") + later[i];
  return text;
}

// Without a journal: incomplete captures set aside, and a transaction
// directory no forward operation owned cleared before the lock was taken.
ProviderResult<json::Value> recover_without_journal(const ManagedTarget& managed, bool transaction_cleared,
                                                    const EndedOperations& ended) {
  if (ended.forward_write) {
    // Nothing else is said beside it: the write it ended admitted nothing.
    std::string detail = "the forward journal at " +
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
  std::string detail = "no journal is published; there is nothing to resolve";
  if (ended.resolved) {
    // An earlier run resolved the journal and stopped before it answered.
    detail = "operation " + ended.resolved->operation_id +
             " was resolved by an earlier recover-operation; what the target held before it is kept in " +
             ended.resolved->backup_ref + later_captures_text(ended.resolved->later_backup_refs);
    reply.insert("backup_ref", json::Value(ended.resolved->backup_ref));
    insert_later_captures(reply, ended.resolved->later_backup_refs);
  } else if (*moved > 0) {
    detail = "incomplete captures were retained in the backup archive; the target was not changed";
  } else if (transaction_cleared) {
    detail = "a transaction directory no forward operation owned was cleared; the target was not changed";
  } else if (!released.empty()) {
    detail = "no journal is published; the holds that ended operations left on ";
    for (std::size_t i = 0; i < released.size(); ++i) detail += (i > 0 ? ", " : "") + released[i];
    detail += " were released; the target was not changed";
  }
  reply.insert("detail", json::Value(std::move(detail)));
  return json::Value(std::move(reply));
}

// What a refusal of a record recovery cannot trust adds: the journal stays,
// and what lets recovery end.
constexpr std::string_view kUntrustedRecordRemedy =
    "; the journal was preserved and nothing was changed. If vexlor-setup-system did not write this record, set "
    "the state directory aside and run recover-operation again";

// A record that names a path outside the surface is no recovery's to act
// on, whoever finds it: refused as recovery_required.
ProviderError untrusted_record(ProviderError error) {
  return recovery_refusal(std::move(error.message) + std::string(kUntrustedRecordRemedy));
}

// The recorded ownership of the provider state, its refusal as recovery's.
ProviderResult<std::vector<std::string>> load_recovery_ownership(const ManagedTarget& managed, TargetScope scope) {
  auto recorded = load_recorded_ownership(provider_descriptor(), managed.target.path, scope);
  if (!recorded && recorded.error().code == ProviderErrorCode::unsupported_native_surface) {
    // Recovery says itself what lets the user out.
    std::string& message = recorded.error().message;
    if (message.ends_with(kForeignStateRemedy)) message.erase(message.size() - kForeignStateRemedy.size());
    return std::unexpected(untrusted_record(std::move(recorded.error())));
  }
  return recorded;
}

ProviderResult<TargetScope> read_journal_scope(const Journal& journal) {
  if (!journal.target_scope) return TargetScope::none;
  if (*journal.target_scope == "project") return TargetScope::project;
  if (*journal.target_scope == "user_root") return TargetScope::user_root;
  return std::unexpected(recovery_refusal("the recorded recovery scope is invalid"));
}

ProviderResult<std::string> measure_recorded(const ManagedTarget& managed, const std::vector<std::string>& recorded) {
  return to_provider_result(
      build_target_manifest(managed.target, recorded, preserved_entry_names(provider_descriptor())));
}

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
ProviderResult<json::Value> clear_resolved_journal(const ManagedTarget& managed, const Journal& journal,
                                                   const std::optional<std::string>& restored_from,
                                                   const ResolvedTarget& resolved,
                                                   const RecoveryCapture* captured = nullptr) {
  if (auto cleared = to_provider_result(clear_journal(managed.state_directory)); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // What the journal kept open ends with it; a failure here only leaves
  // what the next run tidies, so the recovery still answers. The record of
  // the capture stays: a run stopped before it answered leaves the next to
  // name the slot.
  (void)release_operation_holds(managed.pool, std::nullopt);
  (void)prune_pool(managed.pool);
  json::Object reply;
  reply.insert("state", json::Value("verified"));
  reply.insert("recovered", json::Value(true));
  reply.insert("phase", json::Value(display_journal_phase(journal.phase)));
  if (restored_from) reply.insert("restored_from", json::Value(*restored_from));
  if (captured != nullptr) {
    reply.insert("backup_ref", json::Value(captured->backup_ref));
    insert_later_captures(reply, captured->later_backup_refs);
  }
  if (resolved.detail) reply.insert("detail", json::Value(*resolved.detail));
  reply.insert("target_digest", json::Value(resolved.digest));
  reply.insert("target_identity_digest", json::Value(resolved.identity));
  return json::Value(std::move(reply));
}

// A committed change is done: the journal goes whatever was written into
// the target since, and that stays where it is. The provider state keeps the
// identity the change recorded, so status reports those bytes as drift and
// the next change takes the target as it finds it.
ProviderResult<json::Value> recover_committed(const ManagedTarget& managed, const Journal& journal, TargetScope scope,
                                              const std::vector<std::string>& recorded) {
  auto result = check_committed_result(managed.target, journal, scope, recorded);
  if (!result) return std::unexpected(std::move(result.error()));
  ResolvedTarget resolved{.digest = result->measured, .identity = result->recorded_identity, .detail = std::nullopt};
  if (result->measured != result->recorded_identity) {
    resolved.detail = "operation " + journal.operation_id +
                      " had committed; what was written into the target after it is kept where it stands, as "
                      "drift from that change";
  }
  return clear_resolved_journal(managed, journal, std::nullopt, resolved);
}

// The slot the journal names, verified complete.
ProviderResult<LoadedSlot> load_journal_slot(const ManagedTarget& managed, const Journal& journal) {
  if (!journal.backup_ref) {
    return std::unexpected(recovery_refusal("the journal names no backup, so the pre-operation target cannot be restored"));
  }
  auto reference = to_provider_result(check_backup_reference(*journal.backup_ref));
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto slot = to_provider_result(load_slot(managed.pool.path, *reference));
  // A slot that cannot be loaded may be no slot of this provider's at all.
  if (!slot) slot.error().message += kUntrustedRecordRemedy;
  return slot;
}

ProviderResult<void> check_saved_state_belongs(const ManagedTarget& managed, const SlotRecord& record) {
  if (!record.previous_provider_state) return {};
  const ProviderState& saved = *record.previous_provider_state;
  const ProviderDescriptor& descriptor = provider_descriptor();
  if (saved.canonical_target != lossy_utf8(managed.target.path) || saved.provider_id != descriptor.provider_id ||
      saved.harness_id != descriptor.harness_id) {
    return std::unexpected(recovery_refusal("saved provider metadata belongs to another target"));
  }
  return {};
}

// The content of the target as the slot found it: a native snapshot put
// back whole; otherwise the recorded paths withdrawn whole, the payload
// copied over them, and whatever the effect wrote that the slot did not
// hold taken out again. Either way with the ledger as it was, or a later
// remove would take back members the provider never wrote there.
ProviderResult<void> restore_content(const ManagedTarget& managed, const LoadedSlot& slot, TargetScope scope) {
  const std::string& target = managed.target.path;
  if (slot.record.native_snapshot) {
    const NativeSnapshot& saved = *slot.record.native_snapshot;
    auto measured = with_cause(measure_native_state(target, scope));
    if (!measured) return std::unexpected(std::move(measured.error()));
    if (measured->snapshot.base_root != saved.base_root || measured->snapshot.roots != saved.roots ||
        measured->snapshot.excluded != saved.excluded) {
      return std::unexpected(recovery_refusal("native recovery surface differs from this provider"));
    }
    if (auto restored = with_cause(restore_native_snapshot(saved, slot.payload, measured->base)); !restored) {
      return restored;
    }
    return with_cause(restore_written_fields(managed.state_directory, slot.record));
  }
  auto written = write_payload_tree(target, slot.payload, scope, KeyMerge::off);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto removed = with_cause(remove_writes_outside_payload(target, slot.payload, slot.record)); !removed) {
    return removed;
  }
  return with_cause(restore_written_fields(managed.state_directory, slot.record));
}

// The slots a recovery record names: its first capture and the later ones.
std::vector<std::string> captures_named_by(const RecoveryCapture& captured) {
  std::vector<std::string> references{captured.backup_ref};
  references.insert(references.end(), captured.later_backup_refs.begin(), captured.later_backup_refs.end());
  return references;
}

// The paths the effect of a slot's operation may have written: the slot's
// payload files, its write set, and the provider state file.
ProviderResult<std::vector<std::string>> paths_effect_reached(const LoadedSlot& slot) {
  auto paths = read_back_tree(slot.payload, "");
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (slot.record.write_set) paths->insert(paths->end(), slot.record.write_set->begin(), slot.record.write_set->end());
  paths->emplace_back(provider_descriptor().state_file_name);
  return paths;
}

// An effect's staged writes that the crash cut short leave ".{name}.staging"
// beside the file they were replacing. Tree digests pass over such files,
// but the target is to be as the slot found it, so those beside every path
// the effect may have written go: the slot's payload files, its write set,
// and the provider state file.
ProviderResult<void> remove_staging_leftovers(const ManagedTarget& managed, const LoadedSlot& slot) {
  const std::string& target = managed.target.path;
  auto paths = paths_effect_reached(slot);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (const std::string& path : *paths) {
    const std::optional<std::string> name = file_name(path);
    if (!name) continue;
    const std::optional<std::string> parent = parent_path(path);
    const std::string directory = parent && *parent != "." && !parent->empty() ? join_path(target, *parent) : target;
    const std::string staging = join_path(directory, staging_file_name(*name));
    auto st = os::stat_at(os::kWorkingDirectory, staging, os::Follow::no);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (auto inside = to_provider_result(check_inside_root(target, staging)); !inside) return inside;
    if (auto removed = remove_file_synced(staging); !removed && removed.error() != ENOENT) {
      return refusal(ProviderErrorCode::provider_unavailable,
                     "cannot remove " + lossy_utf8(staging) + ": " + describe_os_error(removed.error()));
    }
  }
  return {};
}

// A write over (or removal of) a covered file stopped before its compare
// ended leaves beside it, under a set-aside name, its own staged bytes or
// what came out of the path. Those the write names as its own, and those a
// known slot holds there, go; any others are someone's, written after the
// capture, and are kept beside the path (see settle_set_aside_files).
// Settled before the capture, so that one kept inside a covered folder goes
// into it. Answers the kept paths.
ProviderResult<std::vector<std::string>> keep_set_aside_leftovers(const ManagedTarget& managed,
                                                                  const LoadedSlot& slot,
                                                                  const std::optional<RecoveryCapture>& earlier) {
  const std::string& target = managed.target.path;
  std::vector<std::string> payloads{slot.payload};
  if (earlier) {
    for (const std::string& reference : captures_named_by(*earlier)) {
      payloads.push_back(join_path(join_path(managed.pool.path, reference), kSlotPayloadName));
    }
  }
  const CapturedContent known = CapturedContent::of_known_slots(target, std::move(payloads));
  auto paths = paths_effect_reached(slot);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::map<std::string, std::set<std::string>> names_by_directory;
  for (const std::string& path : *paths) {
    const std::optional<std::string> name = file_name(path);
    if (!name) continue;
    const std::optional<std::string> parent = parent_path(path);
    names_by_directory[parent && *parent != "." ? *parent : ""].insert(*name);
  }
  auto root = os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::readable);
  if (!root) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   "cannot open " + lossy_utf8(target) + ": " + describe_os_error(root.error()));
  }
  std::vector<std::string> kept;
  for (const auto& [relative, names] : names_by_directory) {
    const std::string directory_path = relative.empty() ? target : join_path(target, relative);
    std::optional<os::UniqueFd> opened;
    if (!relative.empty()) {
      auto beneath = os::open_beneath(root->get(), relative, O_RDONLY | O_DIRECTORY);
      // Gone, or something other than a folder there: nothing was staged in it.
      if (!beneath) {
        if (beneath.error() == ENOENT || beneath.error() == ENOTDIR || beneath.error() == ELOOP) continue;
        return refusal(ProviderErrorCode::provider_unavailable,
                       "cannot open " + lossy_utf8(directory_path) + ": " + describe_os_error(beneath.error()));
      }
      opened = std::move(*beneath);
    }
    const int directory = opened ? opened->get() : root->get();
    for (const std::string& name : names) {
      const std::string shown = join_path(directory_path, name);
      const ExpectedContent accounted = known.expected(shown).value_or(ExpectedContent{});
      auto settled = to_provider_result(settle_set_aside_files(directory, name, accounted, shown));
      if (!settled) return std::unexpected(std::move(settled.error()));
      kept.insert(kept.end(), settled->begin(), settled->end());
    }
  }
  return kept;
}

// What the reply says of bytes kept beside the files they came out of.
std::optional<std::string> kept_beside_text(const std::vector<std::string>& kept) {
  if (kept.empty()) return std::nullopt;
  std::string text = "bytes a stopped write had taken out of the target were kept at ";
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i > 0 ? ", " : "") + kept[i];
  return text;
}

ProviderResult<void> restore_provider_state(const ManagedTarget& managed, const SlotRecord& record) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  if (record.previous_provider_state) {
    return with_cause(write_provider_state(*record.previous_provider_state, managed.target.path));
  }
  if (!record.previous_written_paths) return {};
  const std::string path = join_path(managed.target.path, descriptor.state_file_name);
  if (!os::stat_at(os::kWorkingDirectory, path, os::Follow::yes)) return {};
  if (auto removed = remove_file_synced(path); !removed && removed.error() != ENOENT) {
    return std::unexpected(absent_metadata_error(removed.error()));
  }
  return {};
}

// The provider state as the target holds it now; one that does not read is
// not captured (the slot it would go back from holds none).
std::optional<ProviderState> current_provider_state(const std::string& target) {
  auto loaded = load_provider_state(target, provider_descriptor().state_file_name);
  if (!loaded) return std::nullopt;
  auto* present = std::get_if<ProviderStateLoad::Present>(&loaded->outcome);
  if (present == nullptr) return std::nullopt;
  return std::move(present->state);
}

// A refusal before recovery changed anything: what stopped it and the
// system's cause, then what lets the user out.
ProviderError not_recovered(const RuntimeError& error) {
  ProviderError refused = restore_failure(error);
  refused.message += "; the target was not changed and the journal was preserved: run the same recover-operation "
                     "again once that is resolved";
  return refused;
}

// What a refusal of recovery that changed part of the target adds: where
// its earlier content is kept, and that the journal waits for a rerun.
std::string partly_restored(const ManagedTarget& managed, const RecoveryCapture& captured) {
  return "; the target may be partly restored, what it held before recovery began is kept in " +
         captured.backup_ref + later_captures_text(captured.later_backup_refs) + ", and the journal was preserved: run the same recover-operation again once that is resolved: " +
         recover_operation_command(managed.target.path);
}

// What runs of recovery captured the target into before restoring.
struct RecoveryCaptureSlot {
  RecoveryCapture record;
  // When this run took the last of those captures: what the restore may
  // change, measured before it began, so that a refusal can tell whether it
  // changed anything.
  std::optional<std::string> reach_before;
};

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

// Whether what the restore may change measures as it did before it began;
// a measurement that fails counts as changed.
bool reach_unchanged(const ManagedTarget& managed, const LoadedSlot& slot, TargetScope scope,
                     const std::vector<std::string>& recorded, const std::string& reach_before) {
  auto effect = restore_effect(managed, slot, scope);
  if (!effect) return false;
  auto reach = measure_restore_reach(managed, slot, scope, recorded, *effect);
  return reach && *reach == reach_before;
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

// Puts the journal's slot back over the target whose content went into the
// captures before, and clears the journal.
ProviderResult<json::Value> restore_captured_slot(const ManagedTarget& managed, const Journal& journal,
                                                  const LoadedSlot& slot, TargetScope scope,
                                                  const RecoveryCapture& captured,
                                                  const std::vector<std::string>& kept_beside) {
  // A file is written over or removed only while it holds what one of the
  // slots holds there (or what this restore wrote): bytes written since the
  // capture are kept where they stand and the restore refused, so the next
  // run captures them.
  std::vector<std::string> payloads{slot.payload};
  for (const std::string& reference : captures_named_by(captured)) {
    payloads.push_back(join_path(join_path(managed.pool.path, reference), kSlotPayloadName));
  }
  CapturedContent known = CapturedContent::of_known_slots(managed.target.path, std::move(payloads));
  std::optional<RunningChange> running;
  running.emplace(known);
  if (auto restored = restore_content(managed, slot, scope); !restored) return std::unexpected(restored.error());
  running.reset();
  if (auto state = restore_provider_state(managed, slot.record); !state) return std::unexpected(state.error());
  if (auto tidied = remove_staging_leftovers(managed, slot); !tidied) return std::unexpected(tidied.error());
  auto recorded = load_recovery_ownership(managed, scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Measured before the journal goes, so that a failure here leaves the
  // journal for a rerun rather than a restored target nobody can confirm.
  auto digest = measure_recorded(managed, *recorded);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return clear_resolved_journal(managed, journal, journal.backup_ref,
                                ResolvedTarget{.digest = *digest, .identity = *digest,
                                               .detail = kept_beside_text(kept_beside)},
                                &captured);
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

// A restore refused part-way: when the target is still as this run's
// capture found it, that capture goes again, so a retried recovery never
// adds a slot; otherwise it stays named beside the journal for the next
// run, and the refusal says where.
ProviderError settle_refused_restore(const ManagedTarget& managed, const LoadedSlot& slot, TargetScope scope,
                                     const std::vector<std::string>& recorded, const RecoveryCaptureSlot& capture,
                                     ProviderError refused) {
  if (refused.code == ProviderErrorCode::recovery_required && refused.message.ends_with(kUntrustedRecordRemedy)) {
    return refused;
  }
  if (capture.reach_before && reach_unchanged(managed, slot, scope, recorded, *capture.reach_before) &&
      discard_last_capture(managed, capture.record)) {
    refused.message += "; the target was not changed and the journal was preserved: run the same "
                       "recover-operation again once that is resolved: " +
                       recover_operation_command(managed.target.path);
    return refused;
  }
  refused.message += partly_restored(managed, capture.record);
  return refused;
}

ProviderResult<json::Value> recover_prepared(const ManagedTarget& managed, const Journal& journal, TargetScope scope,
                                             const std::vector<std::string>& recorded_before) {
  auto slot = load_journal_slot(managed, journal);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (auto belongs = check_saved_state_belongs(managed, slot->record); !belongs) return std::unexpected(belongs.error());
  // Everything the slot names is checked before the first file is touched.
  if (auto inside = check_slot_paths(*slot, scope, ProviderErrorCode::recovery_required, RecordedSurface::captured);
      !inside) {
    return std::unexpected(untrusted_record(std::move(inside.error())));
  }
  // The journal's slot needs no hold: retention keeps what an open journal
  // names, and the capture named beside it.
  auto earlier = earlier_capture(managed, journal);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  auto kept_beside = keep_set_aside_leftovers(managed, *slot, *earlier);
  if (!kept_beside) return std::unexpected(std::move(kept_beside.error()));
  auto capture = *earlier ? capture_written_since(managed, journal, *slot, scope, recorded_before, std::move(**earlier))
                          : take_capture(managed, journal, *slot, scope, recorded_before, std::nullopt);
  // A refusal from here names first what was kept beside the target's
  // files, leaving its way on where it ends.
  const auto naming_kept = [&](ProviderError refused) {
    if (const auto text = kept_beside_text(*kept_beside)) refused.message = *text + "; " + refused.message;
    return std::unexpected(std::move(refused));
  };
  if (!capture) return naming_kept(std::move(capture.error()));
  auto replied = restore_captured_slot(managed, journal, *slot, scope, capture->record, *kept_beside);
  if (!replied) {
    return naming_kept(
        settle_refused_restore(managed, *slot, scope, recorded_before, *capture, std::move(replied.error())));
  }
  return replied;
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

ProviderResult<json::Value> recover_locked(const ManagedTarget& managed, bool transaction_cleared,
                                           bool forward_write_ended) {
  auto journal = to_provider_result(read_journal(managed.state_directory));
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto released = release_ended_operations(managed, *journal);
  if (!released) return std::unexpected(std::move(released.error()));
  released->forward_write = forward_write_ended;
  if (!*journal) return recover_without_journal(managed, transaction_cleared, *released);
  const Journal& record = **journal;
  auto scope = read_journal_scope(record);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto recorded = load_recovery_ownership(managed, *scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (record.phase == JournalPhase::committed) return recover_committed(managed, record, *scope, *recorded);
  return recover_prepared(managed, record, *scope, *recorded);
}

// The reply for a forward operation that recovery ended.
json::Value forward_recovery_reply(const ResolvedForwardOperation& resolved) {
  const std::string named = "operation " + resolved.request.operation_id + ", a forward " + resolved.request.operation;
  std::string detail;
  if (resolved.phase == "prepared") {
    detail = named + " that was only prepared, was withdrawn; no file was changed";
  } else if (resolved.phase == "applying" || resolved.phase == "finishing") {
    detail = named + ", was finished from what its journal recorded";
  } else {
    detail = named + ", had ended (" + resolved.phase + "); what it left behind was cleared";
  }
  json::Object reply;
  reply.insert("state", json::Value("verified"));
  reply.insert("recovered", json::Value(true));
  reply.insert("phase", json::Value(resolved.phase));
  reply.insert("detail", json::Value(std::move(detail)));
  const json::Value* identity = resolved.outcome.is_object() ? resolved.outcome.get("target_identity_digest") : nullptr;
  if (identity != nullptr && identity->is_string()) {
    reply.insert("target_digest", *identity);
    reply.insert("target_identity_digest", *identity);
  }
  return json::Value(std::move(reply));
}

// Whether the forward journal's rollback journal stands: a write of it
// began and has not ended.
bool forward_write_open(const ManagedTarget& managed) {
  const std::string rollback = join_path(join_path(managed.state_directory, forward::kForwardStoreDirectory),
                                         std::string(store::kRecordsJournal));
  return os::stat_at(os::kWorkingDirectory, rollback, os::Follow::no).has_value();
}

// A forward operation is never restored from a backup it does not have: it
// is ended from its own journal, before the backup road's recovery, which
// would take its journal.json for one of its own. A forward journal that a
// report could not read is opened for writing all the same: a write cut
// short is rolled back by the opening, and one that had not begun to change
// the journal is ended there (forward_write_ended says so). Either way the
// journal then holds its last commit, and an operation whose effects began
// was admitted by an earlier commit, so it is found and finished.
ProviderResult<std::optional<json::Value>> resolve_forward(const ManagedTarget& managed, bool& forward_write_ended) {
  forward_write_ended = false;
  std::optional<forward::Admission> named;
  auto journal = read_journal(managed.state_directory);
  if (journal && *journal && is_forward_operation_journal(**journal, managed.state_directory)) {
    named = forward_request_of(**journal);
  }
  if (!named) {
    auto open = open_forward_operation(managed);
    if (open && !*open) return std::optional<json::Value>();
  }
  const bool write_open = forward_write_open(managed);
  auto resolved = resolve_forward_operation(provider_descriptor(), managed.target, named);
  forward_write_ended = resolved && write_open && !forward_write_open(managed);
  if (!resolved) {
    // Said for this command: what names a changed path is put back, then
    // recovery runs again; anything else may be a journal it cannot use.
    std::string& message = resolved.error().message;
    if (message.ends_with(forward::kSameApplyAgain)) {
      message.replace(message.size() - forward::kSameApplyAgain.size(), forward::kSameApplyAgain.size(),
                      "run the same recover-operation again: " + recover_operation_command(managed.target.path));
    } else {
      message += "; the same recover-operation goes on from there once that is resolved. If vexlor-setup-system "
                 "did not write the forward journal at " +
                 lossy_utf8(join_path(managed.state_directory, forward::kForwardStoreDirectory)) +
                 ", set that directory aside first";
    }
    return std::unexpected(std::move(resolved.error()));
  }
  if (!*resolved) {
    if (named) {
      return std::unexpected(recovery_refusal(name_forward_operation(**journal) +
                                              " that its forward journal does not hold; the journal was preserved "
                                              "and nothing was changed. If vexlor-setup-system did not write this "
                                              "record, set the state directory aside and run recover-operation "
                                              "again"));
    }
    return std::optional<json::Value>();
  }
  return std::optional(forward_recovery_reply(**resolved));
}

}  // namespace

ProviderResult<json::Value> run_recover_operation(RecoverOperationRequest request) {
  auto managed = open_target_state(request.target);
  if (!managed) return std::unexpected(std::move(managed.error()));
  bool forward_write_ended = false;
  auto forward_operation = resolve_forward(*managed, forward_write_ended);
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
