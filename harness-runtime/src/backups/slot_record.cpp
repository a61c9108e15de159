/*
 * Reads, validates and writes the record that marks a backup slot complete. read_slot_record reads
 * the record file from a slot directory within a byte limit and parses it with parse_slot_record.
 * It requires schema 2 to hold a native snapshot and schema 1 to hold none, and it checks every
 * recorded path with check_durable_path. load_slot further requires the record to name its own
 * slot and, for a native snapshot, the payload to match its inventory. build_slot_record_json is
 * the encoder: it refuses text that is not UTF-8 and writes each optional member only when
 * present.
 */
#include "harness_runtime/backups/slot_record.hpp"

#include <cerrno>
#include <limits>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/backups/whole_file.hpp"
#include "provider_v3/state/durable_path.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// Encoding refusals here are state_unavailable, unlike the snapshot encoder's integrity_mismatch;
// the snapshot's cause is carried over only as text.
std::unexpected<RuntimeError> cannot_encode(std::string cause) {
  return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable, "cannot encode the backup record",
                                      ErrorCause{0, std::move(cause)}));
}

// An explicit null gives an empty optional; any other value must be a string.
json::ReadResult<std::optional<std::string>> read_optional_text(json::Cursor& cursor) {
  auto null = cursor.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>();
  auto text = cursor.read_string();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The members of slot.json in the record's declared order.
constexpr json::Field kFields[] = {
    {"schema_version", true},      {"backup_ref", true},
    {"operation", true},           {"operation_id", true},
    {"target_identity_digest", true}, {"setup_id", false},
    {"setup_definition_digest", false}, {"native_snapshot", false},
    {"previous_written_paths", false},  {"previous_provider_state", false},
    {"write_set", false},               {"written_fields", false},
};

json::ReadResult<SlotRecord> parse_slot_record(std::string_view bytes) {
  json::Cursor cursor(bytes);
  SlotRecord record;
  auto read = json::read_record(cursor, {"struct SlotRecord", kFields}, [&](std::size_t field) -> json::ReadStatus {
    switch (field) {
      case 0: {
        auto number = cursor.read_u32();
        if (!number) return std::unexpected(number.error());
        record.schema_version = *number;
        return {};
      }
      case 1:
      case 2:
      case 3:
      case 4: {
        auto text = cursor.read_string();
        if (!text) return std::unexpected(text.error());
        if (field == 1) {
          // The backup reference is validated while parsing, and its error is reported at the
          // cursor position rather than later, when a path is built from it.
          if (auto ref = check_backup_reference(*text); !ref) return std::unexpected(cursor.fail(ref.error().message));
        }
        // Indexed by field - 1, so this order must match kFields: field 1 lands in backup_ref and
        // field 4 in target_identity_digest.
        std::string SlotRecord::* const targets[] = {&SlotRecord::backup_ref, &SlotRecord::operation,
                                                     &SlotRecord::operation_id, &SlotRecord::target_identity_digest};
        record.*targets[field - 1] = std::move(*text);
        return {};
      }
      case 5:
      case 6: {
        auto text = read_optional_text(cursor);
        if (!text) return std::unexpected(text.error());
        (field == 5 ? record.setup_id : record.setup_definition_digest) = std::move(*text);
        return {};
      }
      default:
        break;
    }
    // Fields 7 to 11 all accept null, so the null is taken once here. Each branch then resets or
    // empties its member before reading, so a null leaves nothing from an earlier value.
    auto null = cursor.take_null();
    if (!null) return std::unexpected(null.error());
    if (field == 7) {
      record.native_snapshot.reset();
      if (*null) return {};
      auto snapshot = read_native_snapshot(cursor);
      if (!snapshot) return std::unexpected(snapshot.error());
      record.native_snapshot = std::move(*snapshot);
    } else if (field == 10) {
      record.write_set.reset();
      if (*null) return {};
      auto paths = json::read_string_list(cursor);
      if (!paths) return std::unexpected(paths.error());
      record.write_set = std::move(*paths);
    } else if (field == 11) {
      // null records a ledger that did not exist, which is not the same as
      // a record made before ledgers were kept (the member missing).
      record.written_fields = LedgerCopy{};
      if (*null) return {};
      auto text = cursor.read_string();
      if (!text) return std::unexpected(text.error());
      record.written_fields->bytes = std::move(*text);
    } else if (field == 8) {
      record.previous_written_paths.reset();
      if (*null) return {};
      auto paths = json::read_string_list(cursor);
      if (!paths) return std::unexpected(paths.error());
      record.previous_written_paths = std::move(*paths);
    } else {
      // The only index left is 9, previous_provider_state, which is read through
      // read_provider_state_record.
      record.previous_provider_state.reset();
      if (*null) return {};
      auto state = read_provider_state_record(cursor);
      if (!state) return std::unexpected(state.error());
      record.previous_provider_state = std::move(*state);
    }
    return {};
  });
  if (read) read = cursor.finish();
  if (!read) return std::unexpected(read.error());
  return record;
}

// Checks previous_written_paths, then write_set, then the provider state, then the snapshot's
// roots, exclusions and entry keys, returning the first refusal. Entry digests are not paths and
// are not checked. Snapshot paths are checked only under schema 2, the only schema
// read_slot_record accepts together with a snapshot.
Status check_record_paths(const SlotRecord& record) {
  if (record.previous_written_paths) {
    for (const std::string& path : *record.previous_written_paths) {
      if (auto checked = check_durable_path(path); !checked) return checked;
    }
  }
  if (record.write_set) {
    for (const std::string& path : *record.write_set) {
      if (auto checked = check_durable_path(path); !checked) return checked;
    }
  }
  if (record.previous_provider_state) {
    if (auto checked = check_provider_state_paths(*record.previous_provider_state); !checked) return checked;
  }
  if (record.schema_version == 2 && record.native_snapshot) {
    const NativeSnapshot& snapshot = *record.native_snapshot;
    for (const std::string& root : snapshot.roots) {
      if (auto checked = check_durable_path(root); !checked) return checked;
    }
    for (const std::string& path : snapshot.excluded) {
      if (auto checked = check_durable_path(path); !checked) return checked;
    }
    for (const auto& [key, member] : snapshot.entries) {
      if (auto checked = check_durable_path(key); !checked) return checked;
    }
  }
  return {};
}

std::unexpected<RuntimeError> integrity(std::string message) {
  return runtime_error(RuntimeErrorKind::integrity_mismatch, std::move(message));
}

}  // namespace

// Every fixed text is checked before the object is built, so a refusal leaves no partial object.
// Absent optional members are left out entirely, which keeps a missing member distinct from a null
// one where the reader cares, as it does for written_fields.
Result<json::Object> build_slot_record_json(const SlotRecord& record) {
  for (const std::string* text : {&record.backup_ref, &record.operation, &record.operation_id,
                                  &record.target_identity_digest}) {
    if (!text::is_valid_utf8(*text)) return cannot_encode("a text of the record is not UTF-8");
  }
  for (const std::optional<std::string>* text : {&record.setup_id, &record.setup_definition_digest}) {
    if (*text && !text::is_valid_utf8(**text)) return cannot_encode("a text of the record is not UTF-8");
  }
  json::Object object;
  json::insert_json_number(object, "schema_version", record.schema_version);
  json::insert_json_text(object, "backup_ref", record.backup_ref);
  json::insert_json_text(object, "operation", record.operation);
  json::insert_json_text(object, "operation_id", record.operation_id);
  json::insert_json_text(object, "target_identity_digest", record.target_identity_digest);
  json::insert_json_optional_text(object, "setup_id", record.setup_id);
  json::insert_json_optional_text(object, "setup_definition_digest", record.setup_definition_digest);
  if (record.native_snapshot) {
    auto snapshot = native_snapshot_to_json(*record.native_snapshot);
    // Only the cause's description survives; the text is empty when the snapshot error has no
    // source.
    if (!snapshot) return cannot_encode(snapshot.error().source ? snapshot.error().source->description : "");
    object.append_unique("native_snapshot", std::move(*snapshot));
  }
  if (record.previous_written_paths) {
    for (const std::string& path : *record.previous_written_paths) {
      if (!text::is_valid_utf8(path)) return cannot_encode("a previous written path is not UTF-8");
    }
    json::insert_json_text_list(object, "previous_written_paths", *record.previous_written_paths);
  }
  if (record.write_set) {
    for (const std::string& path : *record.write_set) {
      if (!text::is_valid_utf8(path)) return cannot_encode("a path of the write set is not UTF-8");
    }
    json::insert_json_text_list(object, "write_set", *record.write_set);
  }
  // A present copy writes the member even when it holds no bytes, passing them on as an empty
  // optional; no copy at all writes no member.
  if (record.written_fields) {
    const std::optional<std::string>& bytes = record.written_fields->bytes;
    if (bytes && !text::is_valid_utf8(*bytes)) return cannot_encode("the written-fields ledger is not UTF-8");
    json::insert_json_optional_text(object, "written_fields", bytes);
  }
  if (record.previous_provider_state) {
    auto state = build_provider_state(*record.previous_provider_state);
    if (!state) return cannot_encode(state.error().message);
    object.append_unique("previous_provider_state", json::Value(std::move(*state)));
  }
  return object;
}

// Returns an empty optional when there is no slot directory or no record file in it, which callers
// treat as no completed record. Any other read failure is state_unavailable. The directory's
// ownership is checked before its file is read.
Result<std::optional<SlotRecord>> read_slot_record(const std::string& slot_directory) {
  const std::string path = join_path(slot_directory, kSlotRecordFileName);
  // The slot directory is looked up without following a link.
  if (!os::stat_at(os::kWorkingDirectory, slot_directory, os::Follow::no)) return std::optional<SlotRecord>();
  if (auto owned = check_slot_directory(slot_directory); !owned) return std::unexpected(std::move(owned.error()));
  auto bytes = read_whole_file(path, kSlotRecordMaxBytes);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<SlotRecord>();
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot read " + lossy_utf8(path),
                                  bytes.error());
  }
  auto record = parse_slot_record(*bytes);
  if (!record) {
    return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable,
                                        lossy_utf8(path) + " does not parse as a backup record",
                                        ErrorCause{0, record.error().display()}));
  }
  const bool has_snapshot = record->native_snapshot.has_value();
  // Example: a schema 1 record carrying native_snapshot, or a schema 2 record without one, is
  // refused here, and so is any other schema number.
  if (!((record->schema_version == 2 && has_snapshot) || (record->schema_version == 1 && !has_snapshot))) {
    return runtime_error(RuntimeErrorKind::state_unavailable,
                         "backup schema " + std::to_string(record->schema_version) +
                             " does not match a supported recovery record");
  }
  if (auto checked = check_record_paths(*record); !checked) {
    // Named with its file: a slot in a target may be anyone's writing.
    checked.error().message += " in " + lossy_utf8(path) + std::string(kForeignSlotRemedy);
    return std::unexpected(std::move(checked.error()));
  }
  return std::optional<SlotRecord>(std::move(*record));
}

// Unlike read_slot_record, an absent record file is an integrity error here, since the caller
// names a backup that must exist. The check for no record just below covers a record that vanishes
// between the stat and the read. The record must name the slot it was found in, so a slot
// directory renamed to another reference is refused. Only a native snapshot has its payload
// checked against its inventory.
Result<LoadedSlot> load_slot(const std::string& pool_directory, const BackupRef& reference) {
  const std::string slot = join_path(pool_directory, reference.text());
  if (!os::stat_at(os::kWorkingDirectory, join_path(slot, kSlotRecordFileName), os::Follow::no)) {
    return integrity("backup " + reference.text() + " is absent or incomplete");
  }
  auto record = read_slot_record(slot);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return integrity("backup completion record is absent");
  if ((*record)->backup_ref != reference.text()) return integrity("backup reference does not match its slot");
  std::string payload = join_path(slot, kSlotPayloadName);
  if ((*record)->native_snapshot) {
    if (auto checked = check_native_inventory(*(*record)->native_snapshot, payload); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return LoadedSlot{std::move(payload), std::move(**record)};
}

}  // namespace vss
