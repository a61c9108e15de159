#include "setup_core/software/store/switch_record.hpp"

#include <array>

#include "setup_core/json/canonical.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

using json::assign;
using json::Cursor;
using json::Field;
using json::ReadStatus;

std::unexpected<RuntimeError> store_error() { return std::unexpected(store::software_store_error()); }

}  // namespace

RecordKey switch_record_key(std::string_view command) {
  return RecordKey::pending(RecordKind::switch_, std::string(command));
}

void write_switch_record_json(const SwitchRecord& record, std::string& out) {
  out += "{\"schema_version\":";
  out += std::to_string(record.schema_version);
  out += ",\"command\":";
  json::write_json_string(record.command, out);
  out += ",\"version\":";
  json::write_json_string(record.version, out);
  out += ",\"member\":";
  json::write_json_string(record.member, out);
  out += ",\"receipt_digest\":";
  json::write_json_string(record.receipt_digest, out);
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
  if (payload.size() > kSwitchRecordPayloadLimit) return store_error();
  auto opened = open_software_store(prefix, StoreMode::write);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return store_error();
  SoftwareStore& store = **opened;
  const std::array params{SqlParam::text(columns->kind), SqlParam::text(columns->command),
                          SqlParam::text(columns->version), SqlParam::blob(payload)};
  auto written = execute_with_params(store.connection(),
                                     "INSERT INTO records VALUES (?1,?2,?3,?4) ON CONFLICT(kind,command,version) DO "
                                     "UPDATE SET payload=excluded.payload",
                                     params);
  if (!written) return std::unexpected(wrap_store_fault(std::move(written.error())));
  return store.verify_guard();
}

Result<SwitchRecord> read_switch_record(std::string_view payload) {
  static constexpr Field kFields[] = {{"schema_version", true}, {"command", true},        {"version", true},
                                      {"member", true},         {"receipt_digest", true}, {"predecessor", true}};
  Cursor cursor(payload);
  SwitchRecord record;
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
  if (auto finished = cursor.finish(); !finished) return store_error();
  return record;
}

Result<std::optional<SwitchRecord>> get_switch_record(int prefix, const RecordKey& key) {
  if (auto columns = record_key_columns(key); !columns) return std::unexpected(std::move(columns.error()));
  auto opened = open_software_store(prefix, StoreMode::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<SwitchRecord>();
  auto payload = select_record_payload(**opened, key, kSwitchRecordPayloadLimit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<SwitchRecord>();
  auto record = read_switch_record(**payload);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<SwitchRecord>(std::move(*record));
}

}  // namespace vss::software
