// The one effect of a configuration apply, performed on the target after its
// backup slot is complete and the journal is published: what it changes in
// the owned entries, the paths the provider then counts as written, and the
// setup and bundle facts it completes. Also the checks an apply runs before
// its capture so that a refused payload never costs a slot, and the write set
// the capture records for recovery.
//
// Every function here runs under the target's lock. A failure after the
// journal is published leaves what was already changed for recovery.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/config/apply_request.hpp"
#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/plan/apply_effect.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/known_digests.hpp"
#include "setup_core/os/result.hpp"

namespace vss {

// What the executor knows of the target when the effect runs.
struct EffectContext {
  std::string target;  // the canonical target path
  TargetScope scope = TargetScope::none;
  BackupPool pool;
  // The slot this apply captured; a restore without a named slot never
  // restores it (it returns to the newest slot before this apply's own).
  std::string captured_slot;
  // The StateSummary's written paths (empty without a provider state).
  std::vector<std::string> current_written_paths;
  // The provider state read for the capture, when one is present.
  std::optional<ProviderState> current_state;
  // When set, receives the files the effect wrote whose digests it knows,
  // for the measurement of the target after it.
  KnownDigests* written_digests = nullptr;
};

// Performs the effect on the target and completes the Applied copy; returns
// the target-relative paths the provider now counts as written, which become
// the next state's written_paths. A restore also puts back the ledger copy
// its slot holds, so the ledger names the members of the files put back; a
// write_setup is refused, before anything is written, when its home reaches
// past the scope's own surface.
[[nodiscard]] ProviderResult<std::vector<std::string>> perform_effect(const EffectContext& context,
                                                                      const ApplyEffect& effect, Applied& applied);

// The payload checks to run under the lock before the capture, so that a
// refusal leaves no slot: a setup's home (check_setup_payload, then the
// scope's surface); a restore's slot, which must be a completed slot whose
// record and payload stay inside the scope's owned surface, its payload
// holding files and directories only (a native slot: whose roots are the
// scope's native surface); for a setup, a bundle, a restore and a remove
// alike, what their write over (or withdrawal of) the recorded paths would
// refuse in the target (check_owned_writes); the instruction file of a patch
// or detach (check_instruction_unchanged). A reset reads nothing and passes,
// as do the other effects. Reads only.
[[nodiscard]] ProviderResult<void> check_effect_payload(const std::string& target, TargetScope scope,
                                                        const BackupPool& pool, const ApplyEffect& effect);

// What the capture needs to know of the effect: its kind, a setup's home,
// and every target-relative path the effect may write besides the recorded
// paths (a bundle's declared files, the restored slot's payload paths, the
// end-state paths, the instruction file). The capture takes those present
// and records the rest for recovery to remove. Reads only.
[[nodiscard]] ProviderResult<CaptureEffectFacts> capture_effect_of(const std::string& target, TargetScope scope,
                                                              const BackupPool& pool, const ApplyEffect& effect);

// Replaces the copy's setup and bundle facts with the state's: setup_id from
// setup_stable_id, then the definition digest, version, passport digest,
// component refs, bundle format, bundle digest and artifact digest (absent
// stays absent). written_paths is left alone.
void carry_state_into_applied(Applied& applied, const ProviderState& state);

// The remove effect: withdraws every recorded path in recorded order, key
// merging on. The first failure is returned.
[[nodiscard]] ProviderResult<void> withdraw_recorded_paths(const std::string& target, TargetScope scope);

// The reset effect: removes the scope's owned surface (sparing the
// harness-private entries beneath them) and the ledger (best effort).
[[nodiscard]] ProviderResult<void> reset_owned_namespaces(const std::string& target, TargetScope scope);

// The remove_with_end_state effect: the remove, then each end-state file
// written whole with the staged write, in path order, appearing with its
// mode. The directories renamed into are synced once each at the end.
[[nodiscard]] ProviderResult<void> write_end_state(const std::string& target, TargetScope scope,
                                                   const PayloadFiles& end_state);

// A setup's home may hold only entries inside the ten global namespaces;
// refused otherwise (unsupported_native_surface), or when home cannot be
// listed or holds a name that is no UTF-8 path (provider_unavailable).
// Reads only.
[[nodiscard]] ProviderResult<void> check_setup_payload(const WriteSetupEffect& setup);

// Withdraws the recorded paths with the flag, then writes every top-level
// entry of payload into the target: directories as trees, files through
// write_owned_file with the flag. Returns the written paths sorted by bytes.
[[nodiscard]] ProviderResult<std::vector<std::string>> write_payload_tree(const std::string& target,
                                                                          const std::string& payload,
                                                                          TargetScope scope, KeyMerge key_merge);

// Whether adopt_legacy_setup can move the stamp, decided before anything
// changes: the state directory and its "adopted" may be absent, but what is
// there must be a directory reached without a link, and no stamp may have
// been adopted before. The refusals are adopt_legacy_setup's own.
[[nodiscard]] ProviderResult<void> check_adopt_destination(const std::string& state_directory,
                                                           const std::string& stamp_path);

// Moves the legacy stamp to adopted/KELVO-VEXLOR-SETUP.json in the state
// directory, beneath its handle and never through a link; refused (with
// nothing moved) when check_adopt_destination refuses.
[[nodiscard]] ProviderResult<void> adopt_legacy_setup(const std::string& state_directory,
                                                      const std::string& stamp_path);

// The write_bundle effect: withdraws the recorded paths the bundle does not
// write again as JSON (and, of those it does, the members it no longer
// declares), then writes every declared file, key merging on, appearing
// with its declared mode: all are staged, made durable together, then
// renamed in path order, and each directory renamed into is synced once at
// the end. Returns the declared paths in path order; written, when given,
// receives each file written with its digest and stamp in place.
[[nodiscard]] ProviderResult<std::vector<std::string>> write_bundle_files(const std::string& target,
                                                                          const PayloadFiles& files,
                                                                          TargetScope scope,
                                                                          KnownDigests* written = nullptr);

// Reads path whole, bounded, without following a link or blocking; a
// missing file reads as empty bytes. Other failures come back as the errno.
[[nodiscard]] os::OsResult<std::string> read_instruction_bytes(const std::string& path);

// Refuses with "the instruction surface changed after the plan; no effect
// was made" (stale) when the instruction file's presence or content digest
// differs from what the plan observed. Reads only.
[[nodiscard]] ProviderResult<void> check_instruction_unchanged(const std::string& target,
                                                               const InstructionRegionChange& change);

}  // namespace vss
