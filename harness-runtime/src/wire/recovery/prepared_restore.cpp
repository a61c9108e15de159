// A prepared journal: its slot, ledger and provider state put back over the
// target once what it holds is captured; a refusal part-way says what it
// left.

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

}  // namespace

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
  // Nor is anything captured or restored past an entry a person put in the
  // way of a path the restore reads or writes.
  auto reached = paths_restore_reaches(managed, *slot, scope, recorded_before);
  if (!reached) return std::unexpected(std::move(reached.error()));
  if (auto clear = refuse_entries_in_the_way(managed, *reached); !clear) return std::unexpected(std::move(clear.error()));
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

}  // namespace vss::wire::recovery_steps
