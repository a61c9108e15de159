// The record a rollback keeps while it switches the exposed command: the
// version it switches to, that version's member and receipt digest, and the
// bin snapshot it started from. One row of kind switch per command; while it
// exists the prefix holds pending work. It is read back so that an
// interrupted rollback can be resumed with exactly its own arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/software/store/software_store.hpp"

namespace vss::software {

inline constexpr std::uint32_t kSwitchRecordSchemaVersion = 1;
// Longest encoding stored (exactly this many bytes is allowed) or loaded.
inline constexpr std::size_t kSwitchRecordPayloadLimit = 16384;

struct SwitchRecord {
  std::uint32_t schema_version = kSwitchRecordSchemaVersion;
  std::string command;
  std::string version;
  std::string member;
  std::string receipt_digest;
  Snapshot predecessor;
  friend bool operator==(const SwitchRecord&, const SwitchRecord&) = default;
};

[[nodiscard]] RecordKey switch_record_key(std::string_view command);

// Compact JSON, members in order; the predecessor exactly as
// write_snapshot_json writes it. Never fails.
void write_switch_record_json(const SwitchRecord& record, std::string& out);

// Upserts the record under `key`; a bad key or an encoding over the limit is
// refused before the store is opened, and no store is the software store
// error.
[[nodiscard]] Status put_switch_record(int prefix, const RecordKey& key, const SwitchRecord& record);

// One record and nothing after it but white space; unknown, repeated and
// missing members are refused. Every refusal is the software store error.
// Values are not judged here.
[[nodiscard]] Result<SwitchRecord> read_switch_record(std::string_view payload);

// The stored record of the key; nullopt when there is no store or no row. A
// row over the limit is the software store error.
[[nodiscard]] Result<std::optional<SwitchRecord>> get_switch_record(int prefix, const RecordKey& key);

}  // namespace vss::software
