// The backup capture of a configuration apply: which entries a capture takes
// for an effect, the copy of those entries into a new slot of the target's
// backup pool with the record that completes it, the complete native capture
// into a held slot, the hold on a restore's source slot, and what recovery
// uses to take back the writes of an interrupted effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/backups/native_snapshot.hpp"
#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/plan/apply_effect.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/target.hpp"

namespace vss {

// The ledger of the keys written into the target's JSON files, in the state
// directory.
inline constexpr std::string_view kWrittenFieldsLedgerName = "written-fields.json";

// What a new slot record takes from the apply.
struct CaptureContext {
  std::string operation;  // the operation's name
  std::string operation_id;
  std::string precondition_digest;
  std::optional<std::string> setup_id;
  std::optional<std::string> setup_definition_digest;
  std::vector<std::string> written_paths;  // of the current provider state
  std::optional<ProviderState> provider_state;
  // The effect's write set (list_effect_write_set); the capture records the
  // part of it the payload will not hold.
  std::vector<std::string> write_set;
  // The slot to capture into, named by the caller beforehand; else the next
  // free name.
  std::optional<std::string> slot_name;
  Retention retention = Retention::now;
};

// The native configuration measured at its base: the target itself, or its
// parent when the target is a configuration home named ".vexlor".
struct NativeState {
  std::string base;
  NativeSnapshot snapshot;
};

// What the capture needs to know of one effect.
struct CaptureEffectFacts {
  ApplyEffectKind kind = ApplyEffectKind::capture;
  // write_setup: the setup's home directory, whose top-level entries it
  // writes.
  std::string setup_home;
  // The target-relative paths the effect writes or overwrites: a bundle's
  // declared files, a restore's payload entries, the paths of end states,
  // the instruction file of a patch or detach. Those present are captured,
  // whoever made them; those missing are recorded for recovery to remove.
  std::vector<std::string> written_paths;
};

// The target-relative entries a plain capture copies: the recorded paths;
// for reset the ten global namespaces (whatever the scope: a reset removes
// all ten); for write_setup also the top-level names of the setup's home
// present in the target ("cannot list {}" when home cannot be listed); and
// every written path present in the target. A backup passes as recorded the
// owned list of its precondition digest, which falls back to the owned
// surfaces when nothing is recorded. Sorted by bytes; an entry beneath
// another entry is dropped, the tree above it holds it.
[[nodiscard]] Result<std::vector<std::string>> list_capture_entries(const std::string& target, TargetScope scope,
                                                                    const std::vector<std::string>& recorded,
                                                                    const CaptureEffectFacts& effect);

// The paths an effect writes: its written paths and, for write_setup, the
// top-level names of the setup's home. Sorted by bytes, each once.
[[nodiscard]] Result<std::vector<std::string>> list_effect_write_set(const CaptureEffectFacts& effect);

// Refuses a FIFO, a socket or a device at or below any of entries (relative
// to target): named with what it is and the line that moves it out of the
// names this provider owns, ending with kRunTheSameCommandAgain. Nothing is
// opened to read it.
[[nodiscard]] Status refuse_special_owned_entries(const std::string& target, const std::vector<std::string>& entries);

// build_target_manifest over the owned paths, before anything changes. A
// walk that fails is looked at again for a FIFO, a socket or a device
// below an owned path, which refuse_special_owned_entries then names; a
// walk that succeeds costs no second look.
[[nodiscard]] Result<std::string> build_owned_manifest(const ValidatedTarget& target,
                                                       const std::vector<std::string>& owned,
                                                       const std::vector<std::string>& excluded);

// Refuses (unsupported_native_surface) when any entry is, or holds, a
// symbolic link, or is reached through one; names each link found once, at
// the component it stands at, with the line that moves it out of the owned
// names.
[[nodiscard]] Status refuse_linked_owned_paths(const std::string& target, const std::vector<std::string>& entries);

// Copies the entries present in the target into a new slot's payload and
// completes the slot (schema 1) with the context, the cut write set and a
// copy of the ledger. Entries are opened beneath the target without following
// a link; what is not a regular file, directory or link is refused with
// "cannot copy {} to {}" without ever being opened for reading. A failure
// after the slot directory is made leaves an incomplete slot, never a
// complete one. Returns the new slot's name.
[[nodiscard]] Result<std::string> capture_backup_payload(const BackupPool& pool, const std::string& target,
                                                         const std::vector<std::string>& entries,
                                                         const CaptureContext& context);

// The source slot of a restore, held for the apply.
struct RestoreHold {
  std::string backup_ref;
  bool newly_held = false;  // false: held before; the apply must not release it
};

// Holds the named completed slot with the reason "restore operation {}" so
// that the apply's own capture never prunes it. Call before the capture and
// keep the hold until the apply ends. The hold is the operation's
// (hold_slot_for_operation): a run that finds it once no journal names the
// operation any more releases it.
[[nodiscard]] Result<RestoreHold> hold_restore_source(const BackupPool& pool, std::string_view operation_id,
                                                      std::string_view reference);

// Releases a hold that hold_restore_source newly took; leaves an earlier hold
// as it was. True when a hold was removed.
[[nodiscard]] Result<bool> release_restore_source(const BackupPool& pool, const RestoreHold& hold);

// The roots of the scope's native surface and the names it spares, relative
// to a target that is not a configuration home; roots sorted, each once.
struct NativeSurface {
  std::vector<std::string> roots;
  std::vector<std::string> excluded;
};
[[nodiscard]] NativeSurface native_surface_of(TargetScope scope);

// Measures the native configuration of the target's scope.
[[nodiscard]] Result<NativeState> measure_native_state(const std::string& target, TargetScope scope);

// Copies the snapshot's members from base into a new slot, holds it
// ("preserved native setup") and completes it (schema 2). Returns its name.
[[nodiscard]] Result<std::string> capture_native_payload(const BackupPool& pool, const std::string& target,
                                                         const NativeState& state, const CaptureContext& context);

// Recovery of an interrupted effect: removes from the target every path of
// the slot's write set that its payload does not hold (a tree whole, never
// through a link). A record without a write set removes nothing.
[[nodiscard]] Status remove_writes_outside_payload(const std::string& target, const std::string& payload,
                                                   const SlotRecord& record);

// Recovery of an interrupted effect: puts written-fields.json of the state
// directory back as the slot found it (removed when there was none). A record
// without a ledger copy changes nothing.
[[nodiscard]] Status restore_written_fields(const std::string& state_directory, const SlotRecord& record);

}  // namespace vss
