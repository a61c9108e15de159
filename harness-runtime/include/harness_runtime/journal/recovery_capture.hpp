// The capture recovery takes of a target before it puts a prepared
// journal's slot back, recorded beside journal.json so that journal.json
// itself keeps the form every reader knows. A run that finds it for the
// journal it resolves takes no second capture: the slot holds what the
// target held when recovery first began, before any part of a restore.
// It outlives the journal until the next run, which names its slot when a
// recovery stopped between clearing the journal and answering.
#pragma once

#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"

namespace vss {

inline constexpr std::string_view kRecoveryCaptureFileName = "recovery-capture.json";

// How many further captures one journal's recovery takes at most: each
// holds bytes written into the target between two runs of it.
inline constexpr std::size_t kMaxLaterCaptures = 64;

struct RecoveryCapture {
  std::string operation_id;  // the journal's operation
  std::string backup_ref;    // the slot the capture goes into, or went into
  // Captures taken by later runs, oldest first: what someone wrote into the
  // target after an earlier run began; the last may still be in progress.
  std::vector<std::string> later_backup_refs;

  friend bool operator==(const RecoveryCapture&, const RecoveryCapture&) = default;
};

// The record, or none when there is no entry. A record that does not read as
// {"backup_ref": a slot name, "operation_id": a text without control
// characters}, with "later_backup_refs" (an array of at most
// kMaxLaterCaptures other slot names) beside them when there are any, is
// refused with its path (state_unavailable).
[[nodiscard]] Result<std::optional<RecoveryCapture>> read_recovery_capture(const std::string& state_directory);

// Writes the record (canonical JSON, staged and synced) before the capture
// it names begins.
[[nodiscard]] Status write_recovery_capture(const RecoveryCapture& capture, const std::string& state_directory);

// Removes the record, a missing one being success.
[[nodiscard]] Status clear_recovery_capture(const std::string& state_directory);

// The record of a recovery that ended its journal and stopped before it
// answered: the record, when no journal.json stands beside it and the slot it
// names (beneath pool) holds a finished capture; none otherwise. Reads only:
// the next recover-operation or change settles it.
[[nodiscard]] Result<std::optional<RecoveryCapture>> unanswered_recovery_capture(const std::string& state_directory,
                                                                                 const std::string& pool);

// What that recovery's reply would have said of it: "operation {id} was
// resolved by an earlier recover-operation; what the target held before it
// is kept in {slot}", and the slots of its later captures.
[[nodiscard]] std::string describe_resolved_capture(const RecoveryCapture& capture);

// The slots that an open journal (its backup) and an unfinished recovery
// (its captures) name, which retention must keep; none when journal.json or
// the record is there but cannot be read, and retention then keeps all.
[[nodiscard]] std::optional<std::vector<std::string>> open_operation_slots(const std::string& state_directory);

}  // namespace vss
