/*
 * Encodes and decodes the removal record: the command and version being removed, the quarantine
 * name, the prefix root identity, the full receipt, an optional exposure snapshot, the phase and
 * an optional operation reference. Writing reuses the receipt, snapshot and nullable writers.
 * Reading reuses parse_receipt and read_snapshot, so the nested parts keep the same layout as
 * their own records.
 */
#include "setup_core/software/store/removal_record.hpp"

#include <array>

#include "setup_core/json/cursor.hpp"
#include "setup_core/software/store/record_json.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"
#include "software/store/record_reading.hpp"

namespace vss::software {
namespace {

// removal_phase_name indexes this array by the numeric value of the enum, and reading maps names
// back through the same array. The order here must therefore match RemovalPhase.
constexpr std::array<std::string_view, 3> kPhaseNames = {"prepared", "quarantined", "cleaned"};

// The exposure is the snapshot of the bin file set taken when every entry of
// it existed: its bytes are that snapshot's, and it reads as a snapshot with
// a stamp for each name.
ReadResult<ExposureRecord> read_exposure_record(Cursor& cursor) {
  auto snapshot = read_snapshot(cursor);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  ExposureRecord exposure{snapshot->root_identity, snapshot->bin_identity, {}};
  exposure.entries.reserve(snapshot->entries.size());
  // Names and stamps are moved out of the snapshot, which is discarded once the loop ends. Stamps
  // are optional in a snapshot, but every exposure entry needs one, so a null stamp fails the read
  // with a type error.
  for (auto& [name, stamp] : snapshot->entries) {
    if (!stamp) return std::unexpected(cursor.fail(json::invalid_type("null", "struct Stamp")));
    exposure.entries.push_back(NamedStamp{std::move(name), std::move(*stamp)});
  }
  return exposure;
}

// Turns the named stamps back into snapshot entries, so the exposure is written in snapshot
// layout, which is the layout read_exposure_record expects.
void write_exposure_record_json(const ExposureRecord& exposure, std::string& out) {
  write_snapshot_json({exposure.root_identity, exposure.bin_identity, stamped_snapshot_entries(exposure.entries)},
                      out);
}

}  // namespace

std::string_view removal_phase_name(RemovalPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

// Members are written in the order of kFields in read_removal_record. Exposure and operation go
// through write_nullable_json because either one may be absent.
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
  // exposure and operation are the only members marked false and are read with read_nullable.
  // Cases 0 to 8 follow this array's order.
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
      case 7: return assign(read_unit_variant<RemovalPhase>(cursor, kPhaseNames), record.phase);
      default: return read_nullable(cursor, record.operation, [](Cursor& c) { return read_operation_ref(c); });
    }
  });
  // Any failure in a member, or text left after the record, collapses to the generic store error.
  if (!read || !cursor.finish()) return store_error();
  return record;
}

}  // namespace vss::software
