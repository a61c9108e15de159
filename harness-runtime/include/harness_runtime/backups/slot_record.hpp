// The record slot.json of a completed backup slot: what captured the slot,
// what the provider had written before, the provider state before, and the
// inventory of a captured native configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness_runtime/backups/native_snapshot.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

inline constexpr std::string_view kSlotRecordFileName = "slot.json";
inline constexpr std::string_view kSlotPayloadName = "payload";

// The written-fields ledger as a capture found it: its bytes, or none when
// the target had no ledger.
struct LedgerCopy {
  std::optional<std::string> bytes;

  friend bool operator==(const LedgerCopy&, const LedgerCopy&) = default;
};

// schema_version 1: no native snapshot; 2: a native capture, which has one.
// write_set and written_fields are absent in records of older captures.
struct SlotRecord {
  std::uint32_t schema_version = 1;
  std::string backup_ref;
  std::string operation;
  std::string operation_id;
  std::string target_identity_digest;
  std::optional<std::string> setup_id;
  std::optional<std::string> setup_definition_digest;
  std::optional<NativeSnapshot> native_snapshot;
  std::optional<std::vector<std::string>> previous_written_paths;
  std::optional<ProviderState> previous_provider_state;
  // The paths the effect may write that the payload does not hold: recovery
  // removes them. Each is cut to its first component missing at capture.
  std::optional<std::vector<std::string>> write_set;
  // written-fields.json before the effect, for recovery to put back.
  std::optional<LedgerCopy> written_fields;

  friend bool operator==(const SlotRecord&, const SlotRecord&) = default;
};

// The object written to slot.json (before canonical encoding): the texts
// always, the two setup texts as null when absent, the snapshot, the written
// paths, the previous state, the write set and the ledger copy only when
// present (a copy of no ledger as null). Anything without a JSON
// form: "cannot encode the backup record".
[[nodiscard]] Result<json::Object> build_slot_record_json(const SlotRecord& record);

// What the refusal of a slot record naming an invalid path adds after
// "{message} in {slot.json}".
inline constexpr std::string_view kForeignSlotRemedy =
    "; set the slot aside if vexlor-setup-system did not write it";

// Reads and checks slot.json of a slot directory; none when the slot or the
// file does not exist. The slot must be this user's own directory and
// slot.json a regular file, neither reached through a link. Reads only.
[[nodiscard]] Result<std::optional<SlotRecord>> read_slot_record(const std::string& slot_directory);

// A verified completed slot: its payload directory and its record.
struct LoadedSlot {
  std::string payload;
  SlotRecord record;
};

// Verifies the slot named by reference in the pool directory (completion
// record present, naming this slot, native payload equal to its snapshot)
// for a restore. Reads only.
[[nodiscard]] Result<LoadedSlot> load_slot(const std::string& pool_directory, const BackupRef& reference);

}  // namespace vss
