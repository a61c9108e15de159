/*
 * Converts a journal record between its struct form and JSON. journal_object builds an object of
 * every field, ready for canonical encoding, and parse_journal reads one back from bytes through
 * the generic record reader. kFields fixes each field's index and whether it is required, and the
 * parse callback dispatches on that index. The phase travels as its name, which is read back
 * either as a plain string or as a single-key map whose value is null. journal_texts_are_utf8 is a
 * separate check over the text fields.
 */
#include "setup_core/journal/journal_record.hpp"

#include <array>

#include "setup_core/json/canonical.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// read_phase maps index 0 to prepared and 1 to committed, and display_journal_phase indexes by the
// enum's integer value, so this order must match JournalPhase for names to round-trip.
constexpr std::array<std::string_view, 2> kPhaseNames = {"prepared", "committed"};

// The array index is the field number the parse callback receives: 0 schema_version, 1 phase, 2 to
// 5 the four text fields, 6 backup_ref and 7 target_scope; only the last two may be absent.
constexpr json::Field kFields[] = {
    {"schema_version", true}, {"phase", true},       {"operation_id", true},
    {"operation", true},      {"plan_digest", true}, {"target_precondition_digest", true},
    {"backup_ref", false},    {"target_scope", false},
};

// Accepts "prepared" or {"prepared": null}; any other name fails with an error listing both names.
json::ReadStatus read_phase(json::Cursor& cursor, JournalPhase& phase) {
  auto name = json::read_variant_name(cursor, "string or map");
  if (!name) return std::unexpected(name.error());
  if (*name == kPhaseNames[0]) {
    phase = JournalPhase::prepared;
  } else if (*name == kPhaseNames[1]) {
    phase = JournalPhase::committed;
  } else {
    return std::unexpected(cursor.fail(json::unknown_variant(*name, kPhaseNames)));
  }
  return {};
}

}  // namespace

std::string_view display_journal_phase(JournalPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

bool journal_texts_are_utf8(const Journal& journal) {
  return text::is_valid_utf8(journal.operation_id) && text::is_valid_utf8(journal.operation) &&
         text::is_valid_utf8(journal.plan_digest) && text::is_valid_utf8(journal.target_precondition_digest) &&
         (!journal.backup_ref || text::is_valid_utf8(*journal.backup_ref)) &&
         (!journal.target_scope || text::is_valid_utf8(*journal.target_scope));
}

json::Object journal_object(const Journal& journal) {
  json::Object object;
  json::insert_json_number(object, "schema_version", journal.schema_version);
  json::insert_json_text(object, "phase", display_journal_phase(journal.phase));
  json::insert_json_text(object, "operation_id", journal.operation_id);
  json::insert_json_text(object, "operation", journal.operation);
  json::insert_json_text(object, "plan_digest", journal.plan_digest);
  json::insert_json_text(object, "target_precondition_digest", journal.target_precondition_digest);
  json::insert_json_optional_text(object, "backup_ref", journal.backup_ref);
  // backup_ref is written as null when absent, while target_scope is left out entirely; parsing
  // accepts either form for both.
  if (journal.target_scope) json::insert_json_text(object, "target_scope", *journal.target_scope);
  return object;
}

json::ReadResult<Journal> parse_journal(std::string_view bytes) {
  json::Cursor cursor(bytes);
  Journal journal;
  // texts[field - 2] serves fields 2 to 5, so this order must follow kFields.
  std::string* const texts[] = {&journal.operation_id, &journal.operation, &journal.plan_digest,
                                &journal.target_precondition_digest};
  auto read = json::read_record(cursor, {"struct Journal", kFields}, [&](std::size_t field) -> json::ReadStatus {
    if (field == 0) return json::assign(cursor.read_u32(), journal.schema_version);
    if (field == 1) return read_phase(cursor, journal.phase);
    // Field 6 is backup_ref and field 7 is target_scope; a JSON null leaves the optional empty.
    if (field >= 6) {
      std::optional<std::string>& slot = field == 6 ? journal.backup_ref : journal.target_scope;
      return json::read_nullable(cursor, slot, [](json::Cursor& c) { return c.read_string(); });
    }
    return json::assign(cursor.read_string(), *texts[field - 2]);
  });
  // A record followed by anything but whitespace is rejected, even when the record itself parsed.
  if (read) read = cursor.finish();
  if (!read) return std::unexpected(read.error());
  return journal;
}

}  // namespace vss
