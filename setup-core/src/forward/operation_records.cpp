/*
 * Encodes, bounds and decodes the journal's records: planned change lists, stored JSON context and
 * outcomes, per-change metadata rows with their payloads, and operation rows. Writers check paths,
 * repeated paths, file modes and size limits before inserting, and readers check the same rules
 * again on what they load, so a row that breaks them is refused before it is acted on. Loading a
 * change rebinds its recorded parent directories against the journal, and loading an operation
 * requires the stored digest and admission to match the request, binding each operation id to one
 * plan.
 */
#include "setup_core/forward/operation_records.hpp"

#include <set>

#include "forward/journal_failure.hpp"
#include "forward/journal_sql.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/recorded_identity.hpp"
#include "setup_core/forward/record_json.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/writer.hpp"

namespace vss::forward {
namespace {

// Every mode from 0400 to 0777 has the owner-read bit set and no bit above the permission bits.
constexpr std::uint32_t kLowestMode = 0400;
constexpr std::uint32_t kHighestMode = 0777;

// After content is valid when its size is within kMaxFileContentBytes and its mode lies in that
// range.
bool valid_after(const FileContent& after) {
  return after.bytes.size() <= kMaxFileContentBytes && after.mode >= kLowestMode && after.mode <= kHighestMode;
}

// handed_aside: a refusal printed the line that moves the file at path
// aside (see apply_close); aside_parent: the directory on its way whose
// line it printed, which a run may then find missing or made anew.
constexpr json::Field kMetadataFields[] = {
    {"path", true}, {"before", true}, {"after", false}, {"handed_aside", false}, {"aside_parent", false}};

// Decoded form of one changes.metadata blob; every field but path and before may be absent from
// the record.
struct Metadata {
  std::string path;
  Observation before;
  std::optional<RecordedAfter> after;
  bool handed_aside = false;
  std::optional<std::string> aside_parent;
};

// Field indexes follow kMetadataFields, so index 2, `after`, is the final fallthrough case. The
// record must be an object and the cursor must finish cleanly after it, or the whole record is
// refused.
Result<Metadata> decode_metadata(std::string_view bytes) {
  json::Cursor cursor(bytes);
  Metadata metadata;
  auto token = cursor.peek();
  if (!token) return detail::check_failure("change metadata: " + token.error().display());
  if (*token != json::Token::object) return detail::check_failure("change metadata is not an object");
  auto read = json::read_record(cursor, {"struct Metadata", kMetadataFields, true},
                                [&](std::size_t field) -> json::ReadStatus {
                                  if (field == 0) return json::assign(cursor.read_string(), metadata.path);
                                  if (field == 1) return json::assign(read_observation(cursor), metadata.before);
                                  if (field == 3) return json::assign(cursor.read_bool(), metadata.handed_aside);
                                  // aside_parent is set only when a string was read.
                                  if (field == 4) {
                                    std::string key;
                                    auto assigned = json::assign(cursor.read_string(), key);
                                    if (assigned) metadata.aside_parent = std::move(key);
                                    return assigned;
                                  }
                                  return json::assign(read_after(cursor), metadata.after);
                                });
  if (read) read = cursor.finish();
  if (!read) return detail::check_failure("change metadata: " + read.error().display());
  return metadata;
}

// A directory the person was handed to move aside, and those beneath it,
// are no longer the operation's to find as it recorded them.
void forget_parents_at(const std::string& key, ParentMap& parents) {
  // Erases the key itself and every entry beneath it; matching on key plus "/" keeps a sibling
  // such as "a/bc" from matching the key "a/b".
  std::erase_if(parents, [&key](const auto& entry) {
    return entry.first == key || entry.first.starts_with(key + "/");
  });
}

}  // namespace

// Bounds a planned list before admission: its count, each path's validity, no path twice, each
// after's size and mode, and the running payload total; the first failure ends the check.
Status check_change_list(const std::vector<ForwardChange>& changes) {
  if (changes.size() > kMaxPlannedChanges) return detail::check_failure("more than 8190 planned changes");
  // Holds views into the changes' own paths, which outlive this loop.
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const ForwardChange& change : changes) {
    if (!check_change_path(change.path)) return detail::check_failure("invalid change path");
    if (!seen.insert(change.path).second) return detail::check_failure("a path is planned twice");
    if (change.after) {
      if (!valid_after(*change.after)) return detail::check_failure("change content out of bounds");
      total += change.after->bytes.size();
    }
    if (total > kMaxPlannedPayloadBytes) return detail::check_failure("planned payloads exceed 64 MiB");
  }
  return {};
}

// Refuses serialised JSON over kMaxStoredRecordBytes, the same bound decode_stored_json applies
// when reading it back.
Result<std::string> encode_context(const json::Value& value) {
  std::string out = json::to_compact_json(value);
  if (out.size() > kMaxStoredRecordBytes) return detail::check_failure("stored JSON exceeds 8 MiB");
  return out;
}

Result<json::Value> decode_stored_json(std::string_view bytes) {
  if (bytes.size() > kMaxStoredRecordBytes) return detail::check_failure("stored JSON exceeds 8 MiB");
  auto value = json::parse_json(bytes);
  if (!value) return detail::check_failure("stored JSON: " + value.error().display());
  return std::move(*value);
}

// Writes path, before and after only; handed_aside and aside_parent, which decode_metadata also
// reads, are never written here.
std::string encode_change_metadata(const ForwardChange& change) {
  std::string out = "{\"path\":";
  json::write_json_string(change.path, out);
  out += ",\"before\":";
  write_observation_json(change.before, out);
  out += ",\"after\":";
  write_after_json(change.after, out);
  out += '}';
  return out;
}

// Sequences run from first_sequence, and first_sequence plus the number of changes may not exceed
// kMaxLoggedChanges: first_sequence 3 with 2 changes takes sequences 3 and 4. The payload bound
// applies to the changes of this one call.
Status insert_changes(store::StoreConnection& connection, std::string_view operation_id, std::int64_t first_sequence,
                      const std::vector<ForwardChange>& changes) {
  if (first_sequence < 0 || static_cast<std::uint64_t>(first_sequence) + changes.size() > kMaxLoggedChanges) {
    return detail::check_failure("the change log would exceed 8192 entries");
  }
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const ForwardChange& change = changes[i];
    if (!check_change_path(change.path) || !seen.insert(change.path).second) {
      return detail::check_failure("invalid or repeated change path");
    }
    if (change.after) {
      if (!valid_after(*change.after)) return detail::check_failure("change content out of bounds");
      total += change.after->bytes.size();
    }
    if (total > kMaxLoggedPayloadBytes) return detail::check_failure("payloads of one insert exceed 96 MiB");
    const std::string metadata = encode_change_metadata(change);
    if (metadata.size() > kMaxStoredRecordBytes) return detail::check_failure("change metadata exceeds 8 MiB");
    // A change without after content stores a NULL payload, which load_changes pairs with a
    // metadata record that has no after state.
    const auto payload = change.after ? detail::SqlValue::blob(change.after->bytes) : detail::SqlValue::null();
    auto inserted = detail::execute_bound(connection, "INSERT INTO changes VALUES (?1,?2,?3,?4)",
                                          {detail::SqlValue::text(operation_id),
                                           detail::SqlValue::number(first_sequence + static_cast<std::int64_t>(i)),
                                           detail::SqlValue::blob(metadata), payload});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

// Reads the log in sequence order and refuses it unless sequences run 0, 1, 2 and on without a
// gap: rows numbered 0, 1, 3 fail at the third, where 3 differs from the expected 2.
Result<std::vector<ForwardChange>> load_changes(ForwardJournal& journal, std::string_view operation_id) {
  if (auto guard = store::verify_store_guard(journal.store()); !guard) return std::unexpected(guard.error());
  auto statement = detail::prepare_bound(
      journal.connection(), "SELECT sequence,metadata,payload FROM changes WHERE operation=?1 ORDER BY sequence LIMIT 8193",
      {detail::SqlValue::text(operation_id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<ForwardChange> changes;
  std::uint64_t total = 0;
  for (std::int64_t count = 0;; ++count) {
    auto row = statement->step();
    if (!row) return detail::sql_failure(std::move(row.error()));
    if (!*row) break;
    const auto sequence = statement->column_integer(0);
    if (!sequence || *sequence != count || *sequence > static_cast<std::int64_t>(kMaxLoggedChanges) - 1) {
      return detail::check_failure("the change log is not dense from 0 or is too long");
    }
    const auto metadata_bytes = statement->column_blob(1);
    if (!metadata_bytes || metadata_bytes->size() > kMaxStoredRecordBytes) {
      return detail::check_failure("change metadata is not a blob of at most 8 MiB");
    }
    auto metadata = decode_metadata(*metadata_bytes);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // A row names a path the later steps open and replace: it passes the
    // rules a planned change passed before it was logged.
    if (!check_change_path(metadata->path)) return detail::check_failure("a logged change names an invalid path");
    std::optional<std::string> payload;
    if (!statement->column_is_null(2)) {
      payload = statement->column_blob(2);
      if (!payload) return detail::check_failure("change payload is neither a blob nor NULL");
    }
    if (metadata->aside_parent && !check_change_path(*metadata->aside_parent)) {
      return detail::check_failure("a logged change names an invalid directory handed aside");
    }
    // Parents at or beneath a directory handed aside are dropped before the remaining ones are
    // rebound.
    if (metadata->aside_parent) forget_parents_at(*metadata->aside_parent, metadata->before.parents);
    auto parents = rebind_recorded_parents(journal, metadata->before.parents);
    if (!parents) return std::unexpected(std::move(parents.error()));
    metadata->before.parents = std::move(*parents);
    ForwardChange change{std::move(metadata->path), std::move(metadata->before), std::nullopt};
    // A payload must exist exactly when the metadata records an after state.
    if (payload.has_value() != metadata->after.has_value()) {
      return detail::check_failure("change payload and its recorded after state disagree");
    }
    if (payload) {
      const RecordedAfter& after = *metadata->after;
      FileContent content{std::move(*payload), after.mode};
      // The payload must match the recorded length and digest and pass the same mode and size
      // bounds a planned change passed.
      if (!valid_after(content) || after.length != content.bytes.size() || after.digest != digest_bytes(content.bytes)) {
        return detail::check_failure("change payload does not match its recorded after state");
      }
      total += content.bytes.size();
      if (total > kMaxLoggedPayloadBytes) return detail::check_failure("the loaded log exceeds 96 MiB");
      change.after = std::move(content);
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

// Returns an empty optional when no row has this id. A row found must carry the same plan digest
// and an identical admission, a text phase, and an outcome when completed. Its context is decoded
// whatever the phase, and a recorded stage is rebound against the journal before being returned.
Result<std::optional<OperationRow>> load_operation(ForwardJournal& journal, const Admission& request) {
  if (auto guard = store::verify_store_guard(journal.store()); !guard) return std::unexpected(guard.error());
  auto statement = detail::prepare_bound(journal.connection(),
                                         "SELECT digest,admission,context,stage,phase,outcome FROM operations WHERE id=?1",
                                         {detail::SqlValue::text(request.operation_id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return detail::sql_failure(std::move(row.error()));
  if (!*row) return std::optional<OperationRow>();
  const auto digest = statement->column_text(0);
  if (!digest || *digest != request.plan_digest) return detail::check_failure("operation id bound to another plan");
  const auto admission_bytes = statement->column_blob(1);
  if (!admission_bytes) return detail::check_failure("admission column is not a blob");
  auto admission = decode_admission(*admission_bytes);
  if (!admission) return std::unexpected(std::move(admission.error()));
  if (*admission != request) return detail::check_failure("operation id bound to another request");
  OperationRow loaded;
  loaded.admission = std::move(*admission);
  const auto phase = statement->column_text(4);
  if (!phase) return detail::check_failure("phase column is not text");
  loaded.phase = *phase;
  if (!statement->column_is_null(5)) {
    const auto outcome_bytes = statement->column_blob(5);
    if (!outcome_bytes) return detail::check_failure("outcome column is not a blob");
    auto outcome = decode_stored_json(*outcome_bytes);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    loaded.outcome = std::move(*outcome);
  } else if (loaded.phase == "completed") {
    return detail::check_failure("a completed operation without outcome");
  }
  const auto context_bytes = statement->column_blob(2);
  if (!context_bytes) return detail::check_failure("context column is not a blob");
  auto context = decode_stored_json(*context_bytes);
  if (!context) return std::unexpected(std::move(context.error()));
  loaded.context = std::move(*context);
  if (!statement->column_is_null(3)) {
    const auto stage_bytes = statement->column_blob(3);
    if (!stage_bytes) return detail::check_failure("stage column is not a blob");
    auto stage = decode_identity_pair(*stage_bytes);
    if (!stage) return std::unexpected(std::move(stage.error()));
    auto held = rebind_recorded_stage(journal, *stage);
    if (!held) return std::unexpected(std::move(held.error()));
    loaded.stage = *held;
  }
  return std::optional<OperationRow>(std::move(loaded));
}

// Returns the admission of the single active operation, if there is one; LIMIT 2 lets a second
// active row be found and refused, and the admission is validated before it is returned.
Result<std::optional<Admission>> load_active_admission(ForwardJournal& journal) {
  if (auto guard = store::verify_store_guard(journal.store()); !guard) return std::unexpected(guard.error());
  // The connection's length limit bounds what one column can hold.
  auto statement = detail::prepare_bound(journal.connection(),
                                         "SELECT admission FROM operations WHERE active=1 LIMIT 2", {});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return detail::sql_failure(std::move(row.error()));
  if (!*row) return std::optional<Admission>();
  const auto admission_bytes = statement->column_blob(0);
  if (!admission_bytes) return detail::check_failure("admission column is not a blob");
  auto admission = decode_admission(*admission_bytes);
  if (!admission) return std::unexpected(std::move(admission.error()));
  if (auto valid = validate_admission(*admission); !valid) return std::unexpected(std::move(valid.error()));
  auto second = statement->step();
  if (!second) return detail::sql_failure(std::move(second.error()));
  if (*second) return detail::check_failure("more than one active operation");
  return std::optional<Admission>(std::move(*admission));
}

}  // namespace vss::forward
