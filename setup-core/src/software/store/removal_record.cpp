#include "setup_core/software/store/removal_record.hpp"

#include <array>

#include "setup_core/json/canonical.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/software/store/record_json.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

using json::assign;
using json::Cursor;
using json::Field;
using json::ReadResult;
using json::ReadStatus;

constexpr std::array<std::string_view, 3> kPhaseNames = {"prepared", "quarantined", "cleaned"};

ReadResult<RemovalPhase> read_removal_phase(Cursor& cursor) {
  auto name = cursor.read_string();
  if (!name) return std::unexpected(std::move(name.error()));
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (*name == kPhaseNames[i]) return static_cast<RemovalPhase>(i);
  }
  return std::unexpected(cursor.fail(json::unknown_variant(*name, kPhaseNames)));
}

// Exactly [name, stamp].
ReadResult<NamedStamp> read_named_stamp(Cursor& cursor) {
  if (auto s = cursor.begin_array("a name and a stamp"); !s) return std::unexpected(std::move(s.error()));
  NamedStamp entry;
  auto first = cursor.next_element();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(cursor.fail(json::missing_field("name")));
  if (auto s = assign(cursor.read_string(), entry.name); !s) return std::unexpected(std::move(s.error()));
  auto second = cursor.next_element();
  if (!second) return std::unexpected(std::move(second.error()));
  if (!*second) return std::unexpected(cursor.fail(json::missing_field("stamp")));
  if (auto s = assign(read_exposure_stamp(cursor), entry.stamp); !s) return std::unexpected(std::move(s.error()));
  auto end = cursor.next_element();
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end) return std::unexpected(cursor.fail("trailing characters"));
  return entry;
}

ReadResult<ExposureRecord> read_exposure_record(Cursor& cursor) {
  static constexpr Field kFields[] = {{"root_identity", true}, {"bin_identity", true}, {"entries", true}};
  ExposureRecord exposure;
  auto read = json::read_record(cursor, {"struct ExposureRecord", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(read_identity(cursor), exposure.root_identity);
      case 1: return assign(read_identity(cursor), exposure.bin_identity);
      default: return assign(json::read_list(cursor, read_named_stamp), exposure.entries);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return exposure;
}

using json::read_nullable;

void write_exposure_record_json(const ExposureRecord& exposure, std::string& out) {
  out += "{\"root_identity\":";
  store::write_identity_json(exposure.root_identity, out);
  out += ",\"bin_identity\":";
  store::write_identity_json(exposure.bin_identity, out);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < exposure.entries.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    json::write_json_string(exposure.entries[i].name, out);
    out += ',';
    write_stamp_json(exposure.entries[i].stamp, out);
    out += ']';
  }
  out += "]}";
}

}  // namespace

std::string_view removal_phase_name(RemovalPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

void write_removal_record_json(const RemovalRecord& record, std::string& out) {
  out += "{\"schema_version\":";
  out += std::to_string(record.schema_version);
  write_text_members({{"command", record.command}, {"version", record.version}, {"quarantine", record.quarantine}},
                     out);
  out += ",\"root_identity\":";
  store::write_identity_json(record.root_identity, out);
  out += ",\"receipt\":";
  write_receipt_json(record.receipt, out);
  out += ",\"exposure\":";
  write_nullable_json(record.exposure, write_exposure_record_json, out);
  out += ",\"phase\":\"";
  out += removal_phase_name(record.phase);
  out += "\",\"operation\":";
  write_nullable_json(record.operation, write_operation_ref_json, out);
  out += '}';
}

Result<RemovalRecord> read_removal_record(std::string_view payload) {
  static constexpr Field kFields[] = {{"schema_version", true}, {"command", true},  {"version", true},
                                      {"quarantine", true},     {"root_identity", true}, {"receipt", true},
                                      {"exposure", false},      {"phase", true},    {"operation", false}};
  RemovalRecord record;
  Cursor cursor(payload);
  auto read = json::read_record(cursor, {"struct RemovalRecord", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_u32(), record.schema_version);
      case 1: return assign(cursor.read_string(), record.command);
      case 2: return assign(cursor.read_string(), record.version);
      case 3: return assign(cursor.read_string(), record.quarantine);
      case 4: return assign(read_identity(cursor), record.root_identity);
      case 5: return assign(parse_receipt(cursor), record.receipt);
      case 6: return read_nullable(cursor, record.exposure, [](Cursor& c) { return read_exposure_record(c); });
      case 7: return assign(read_removal_phase(cursor), record.phase);
      default: return read_nullable(cursor, record.operation, [](Cursor& c) { return read_operation_ref(c); });
    }
  });
  if (!read || !cursor.finish()) return std::unexpected(store::software_store_error());
  const bool schema_known = record.schema_version == kRemovalSchemaVersion ||
                            (record.schema_version == 1 && !record.operation);
  if (!schema_known) return std::unexpected(store::software_store_error());
  return record;
}

}  // namespace vss::software
