/*
 * Stores and loads the record of a pending switch for one command as canonical JSON in the
 * software store. The key carries only the kind and command, so each command has at most one
 * switch record. put_switch_record serializes the record and rejects a payload over
 * kSwitchRecordPayloadLimit before opening the store. get_switch_record loads with that same limit
 * and parses fields in a fixed order.
 */
#include "setup_core/software/store/switch_record.hpp"

#include "setup_core/json/canonical.hpp"
#include "setup_core/software/store/record_json.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "software/store/record_reading.hpp"

namespace vss::software {

RecordKey switch_record_key(std::string_view command) {
  // record_key_columns drops the version for every kind except receipts, so the key is just the
  // switch kind and the command.
  return RecordKey::pending(RecordKind::switch_, std::string(command));
}

void write_switch_record_json(const SwitchRecord& record, std::string& out) {
  // Members are written in a fixed order: schema_version, the four text members, then predecessor.
  out += "{\"schema_version\":";
  out += std::to_string(record.schema_version);
  write_text_members({{"command", record.command},
                      {"version", record.version},
                      {"member", record.member},
                      {"receipt_digest", record.receipt_digest}},
                     out);
  out += ",\"predecessor\":";
  write_snapshot_json(record.predecessor, out);
  out += '}';
}

Status put_switch_record(int prefix, const RecordKey& key, const SwitchRecord& record) {
  auto columns = record_key_columns(key);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::string payload;
  payload.reserve(128);
  write_switch_record_json(record, payload);
  // The size is checked before the store is opened, so an oversized record leaves the prefix
  // untouched. The same limit is used when reading, so anything written here passes the read
  // filter.
  if (payload.size() > kSwitchRecordPayloadLimit) return store_error();
  return put_record_payload(prefix, *columns, payload);
}

Result<SwitchRecord> read_switch_record(std::string_view payload) {
  static constexpr Field kFields[] = {{"schema_version", true}, {"command", true},        {"version", true},
                                      {"member", true},         {"receipt_digest", true}, {"predecessor", true}};
  Cursor cursor(payload);
  SwitchRecord record;
  // The callback's field index is the position in kFields; the default case handles index 5,
  // predecessor.
  auto read = json::read_record(cursor, {"struct SwitchRecord", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_u32(), record.schema_version);
      case 1: return assign(cursor.read_string(), record.command);
      case 2: return assign(cursor.read_string(), record.version);
      case 3: return assign(cursor.read_string(), record.member);
      case 4: return assign(cursor.read_string(), record.receipt_digest);
      default: return assign(read_snapshot(cursor), record.predecessor);
    }
  });
  if (!read) return store_error();
  // A successful field read is not enough: the cursor must also finish, or the payload is refused.
  if (auto finished = cursor.finish(); !finished) return store_error();
  return record;
}

Result<std::optional<SwitchRecord>> get_switch_record(int prefix, const RecordKey& key) {
  auto payload = load_record_payload(prefix, key, kSwitchRecordPayloadLimit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // An absent record, or an absent store, gives an empty optional instead of an error.
  if (!*payload) return std::optional<SwitchRecord>();
  auto record = read_switch_record(**payload);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<SwitchRecord>(std::move(*record));
}

}  // namespace vss::software
