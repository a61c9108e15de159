/*
 * Encodes the installation record as JSON, parses it back, and stores it after checking that the
 * prefix is unchanged. The writer emits members in the same order as the field table in
 * parse_installation_record. The parser reads each member by its index in that table and rejects
 * leftover input. put_installation_record rechecks the prefix directory's identity and the active
 * operation before it encodes and stores anything. record_extracted_files sets the file count
 * during extraction and stores the record again, while exposure_predecessor and kept_aside_name
 * derive values from a record.
 */
#include "setup_core/software/store/installation_record.hpp"

#include <array>

#include "setup_core/json/canonical.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/record_json.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "software/store/record_reading.hpp"

namespace vss::software {
namespace {

ReadResult<StagePhase> read_stage_phase(Cursor& cursor) {
  // These spellings match the strings stage_phase_name writes, so a phase that is written out
  // reads back to the same value.
  static constexpr std::array<std::string_view, 4> kNames = {"preparing", "extracting", "promoting", "promoted"};
  return read_unit_variant<StagePhase>(cursor, kNames);
}

void write_identity(const Identity& identity, std::string& out) { store::write_identity_json(identity, out); }

ReadResult<KeptAside> read_kept_aside(Cursor& cursor) {
  // All three members are required, and their positions here are the switch cases below, so index
  // 2 reaches the default branch and fills bin.
  static constexpr Field kFields[] = {{"name", true}, {"tree", true}, {"bin", true}};
  KeptAside kept;
  auto read = json::read_record(cursor, {"struct KeptAside", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_string(), kept.name);
      case 1: return assign(cursor.read_bool(), kept.tree);
      default: return assign(cursor.read_bool(), kept.bin);
    }
  });
  // A failed read passes its own error up unchanged; store_error is applied only later, by the
  // caller that parses the whole record.
  if (!read) return std::unexpected(std::move(read.error()));
  return kept;
}
void write_text(const std::string& text, std::string& out) { json::write_json_string(text, out); }

}  // namespace

std::string_view stage_phase_name(StagePhase phase) {
  switch (phase) {
    case StagePhase::preparing: return "preparing";
    case StagePhase::extracting: return "extracting";
    case StagePhase::promoting: return "promoting";
    case StagePhase::promoted: return "promoted";
  }
  // This is reached only if phase holds a value outside the four enumerators; such a value is
  // written as "preparing".
  return "preparing";
}

// Appends a single JSON object in a fixed member order. Optional members go through
// write_nullable_json, except files, which is written directly, and kept_aside, which is left out
// entirely when absent.
void write_installation_record_json(const InstallationRecord& record, std::string& out) {
  out += "{\"schema_version\":";
  out += std::to_string(record.schema_version);
  write_text_members({{"command", record.command},
                      {"version", record.version},
                      {"member", record.member},
                      {"stage", record.stage},
                      {"quarantine", record.quarantine}},
                     out);
  out += ",\"root_identity\":";
  store::write_identity_json(record.root_identity, out);
  out += ",\"stage_identity\":";
  write_nullable_json(record.stage_identity, write_identity, out);
  out += ",\"previous_identity\":";
  write_nullable_json(record.previous_identity, write_identity, out);
  out += ",\"previous_digest\":";
  write_nullable_json(record.previous_digest, write_text, out);
  out += ",\"previous_entries\":";
  write_nullable_json(record.previous_entries, write_tree_entries_json, out);
  out += ",\"legacy\":";
  out += record.legacy ? "true" : "false";
  out += ",\"artifact_sha256\":";
  json::write_json_string(record.artifact_sha256, out);
  out += ",\"sealed_digest\":";
  write_nullable_json(record.sealed_digest, write_text, out);
  out += ",\"phase\":\"";
  out += stage_phase_name(record.phase);
  out += "\",\"launch\":";
  write_snapshot_json(record.launch, out);
  out += ",\"operation\":";
  write_nullable_json(record.operation, write_operation_ref_json, out);
  out += ",\"files\":";
  // An unset count becomes the literal null, and a count of 42 becomes 42.
  out += record.files ? std::to_string(*record.files) : std::string("null");
  // Leaving kept_aside out is allowed because its entry in the parser's table is marked not
  // required.
  if (record.kept_aside) {
    out += ",\"kept_aside\":{\"name\":";
    json::write_json_string(record.kept_aside->name, out);
    out += record.kept_aside->tree ? ",\"tree\":true" : ",\"tree\":false";
    out += record.kept_aside->bin ? ",\"bin\":true}" : ",\"bin\":false}";
  }
  out += '}';
}

Result<InstallationRecord> parse_installation_record(std::string_view payload) {
  // The boolean marks a member as required. The array index is the case number in the switch
  // below, so a reorder here must also be made there. The default branch serves index 18,
  // kept_aside.
  static constexpr Field kFields[] = {
      {"schema_version", true},   {"command", true},         {"version", true},
      {"member", true},           {"stage", true},           {"quarantine", true},
      {"root_identity", true},    {"stage_identity", false}, {"previous_identity", false},
      {"previous_digest", false}, {"previous_entries", false}, {"legacy", true},
      {"artifact_sha256", true},  {"sealed_digest", false},  {"phase", true},
      {"launch", true},           {"operation", false},      {"files", false},
      {"kept_aside", false}};
  auto identity = [](Cursor& c) { return read_identity(c); };
  auto text = [](Cursor& c) { return c.read_string(); };
  InstallationRecord record;
  Cursor cursor(payload);
  auto read = json::read_record(cursor, {"struct Record", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_u32(), record.schema_version);
      case 1: return assign(cursor.read_string(), record.command);
      case 2: return assign(cursor.read_string(), record.version);
      case 3: return assign(cursor.read_string(), record.member);
      case 4: return assign(cursor.read_string(), record.stage);
      case 5: return assign(cursor.read_string(), record.quarantine);
      case 6: return assign(read_identity(cursor), record.root_identity);
      case 7: return read_nullable(cursor, record.stage_identity, identity);
      case 8: return read_nullable(cursor, record.previous_identity, identity);
      case 9: return read_nullable(cursor, record.previous_digest, text);
      case 10: return read_nullable(cursor, record.previous_entries, [](Cursor& c) { return parse_tree_entries(c); });
      case 11: return assign(cursor.read_bool(), record.legacy);
      case 12: return assign(cursor.read_string(), record.artifact_sha256);
      case 13: return read_nullable(cursor, record.sealed_digest, text);
      case 14: return assign(read_stage_phase(cursor), record.phase);
      case 15: return assign(read_snapshot(cursor), record.launch);
      case 16: return read_nullable(cursor, record.operation, [](Cursor& c) { return read_operation_ref(c); });
      case 17: return read_nullable(cursor, record.files, [](Cursor& c) { return c.read_u64(); });
      default: return read_nullable(cursor, record.kept_aside, [](Cursor& c) { return read_kept_aside(c); });
    }
  });
  // A read failure or trailing data after the object both become a plain store_error, so the
  // detailed reader error is dropped.
  if (!read || !cursor.finish()) return store_error();
  return record;
}

// Copies the launch snapshot. When the record kept the bin aside, the second part of every entry
// is reset, so the predecessor carries none of those values.
Snapshot exposure_predecessor(const InstallationRecord& record) {
  Snapshot predecessor = record.launch;
  if (record.kept_aside && record.kept_aside->bin) {
    for (SnapshotEntry& entry : predecessor.entries) entry.second.reset();
  }
  return predecessor;
}

std::string kept_aside_name(const std::string& command, const std::string& stage) {
  const std::string incoming = ".incoming-" + command + "-";
  // With command "tool" and stage ".incoming-tool-abc", the token is "abc" and the result is
  // ".kept-tool-abc". A stage without that prefix yields ".kept-tool-".
  const std::string token = stage.starts_with(incoming) ? stage.substr(incoming.size()) : std::string();
  return ".kept-" + command + "-" + token;
}

bool is_not_sha256_digest(std::string_view text) { return !is_sha256_digest(text); }

// Reopens the prefix by path and compares the handle's identity with root_identity, so a path that
// now names a different directory fails. The operation check then runs on the handle the
// installation already holds.
Status recheck_installation_prefix(const Installation& installation) {
  auto reopened = open_directory_path(installation.prefix_path);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  auto identity = read_handle_identity(reopened->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != installation.record.root_identity) return store_error();
  // Closes the reopened handle before the operation check, since it was needed only for the
  // identity comparison.
  reopened->reset();
  return expect_active_operation(installation.prefix.get(), installation.record.operation);
}

// Runs the recheck first, so nothing is written into a replaced prefix. The size limit applies to
// the encoded text, and an oversized record fails before put_record_payload is called.
Status put_installation_record(const Installation& installation) {
  if (auto s = recheck_installation_prefix(installation); !s) return s;
  auto columns = record_key_columns(installation.key);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::string encoded;
  encoded.reserve(128);
  write_installation_record_json(installation.record, encoded);
  if (encoded.size() > kInstallationPayloadLimit) return store_error();
  return put_record_payload(installation.prefix.get(), *columns, encoded);
}

Status record_extracted_files(Installation& installation, std::uint64_t count) {
  // A count is accepted only during the extracting phase and only in the range 1 to
  // kMaxExtractedFiles.
  if (installation.record.phase != StagePhase::extracting || count == 0 || count > kMaxExtractedFiles) {
    return store_error();
  }
  // The in-memory record keeps this count even if the following store fails.
  installation.record.files = count;
  return put_installation_record(installation);
}

}  // namespace vss::software
