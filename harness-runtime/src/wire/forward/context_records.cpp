/*
 * Converts a forward operation's context and its applied record to and from JSON. Writing builds
 * objects in a fixed member order, writes null for absent texts, and refuses a value holding text
 * that is not UTF-8, so that what is written reads back the same. Reading walks a JSON cursor
 * through a field table per record and fills the struct field by field. The JSON-value reader
 * turns the value into compact text and reads that text, so both inputs pass through one reader.
 */
#include "harness_runtime/wire/forward/context_records.hpp"

#include <optional>
#include <string>
#include <utility>

#include "setup_core/forward/record_json.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// An absent text becomes JSON null rather than a missing member, so readers always find the key.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// Reserves once and copies each text as a JSON string, keeping order.
json::Value text_list(const std::vector<std::string>& texts) {
  json::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return json::Value(std::move(array));
}

// Whether every string and member name in the value is UTF-8, so that its
// compact form is JSON that reads back to the same value.
bool is_representable(const json::Value& value) {
  // Strings are checked directly, arrays and objects recurse into every element, member name and
  // value, and numbers, booleans and null are always representable.
  if (value.is_string()) return text::is_valid_utf8(value.as_string());
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (!is_representable(element)) return false;
    }
  }
  if (value.is_object()) {
    for (const json::Member& member : value.as_object()) {
      if (!text::is_valid_utf8(member.key) || !is_representable(member.value)) return false;
    }
  }
  return true;
}

// A JSON null reads as an empty optional; any other value must be a string, or the read fails.
json::ReadResult<std::optional<std::string>> read_optional_text(json::Cursor& cursor) {
  auto null = cursor.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>();
  auto text = cursor.read_string();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Reads an object that maps each path to a string list until next_key reports the end; a path
// given twice keeps its later list in this loop.
json::ReadResult<WrittenFields> read_written_fields(json::Cursor& cursor) {
  if (auto opened = cursor.begin_object("a map of written fields"); !opened) return std::unexpected(opened.error());
  WrittenFields fields;
  for (;;) {
    auto path = cursor.next_key();
    if (!path) return std::unexpected(path.error());
    if (!*path) return fields;
    std::string name(**path);
    auto keys = json::read_string_list(cursor);
    if (!keys) return std::unexpected(keys.error());
    fields.insert_or_assign(std::move(name), std::move(*keys));
  }
}

}  // namespace

// Every member is always written, with null or an empty list for absent data, in the same order as
// the reader's field table.
json::Value applied_to_json(const Applied& applied) {
  json::Object object;
  object.append_unique("setup_id", text_or_null(applied.setup_id));
  object.append_unique("setup_definition_digest", text_or_null(applied.setup_definition_digest));
  object.append_unique("setup_version", text_or_null(applied.setup_version));
  object.append_unique("setup_version_passport_digest", text_or_null(applied.setup_version_passport_digest));
  object.append_unique("written_paths", text_list(applied.written_paths));
  object.append_unique("bundle_format", text_or_null(applied.bundle_format));
  object.append_unique("bundle_digest", text_or_null(applied.bundle_digest));
  object.append_unique("artifact_digest", text_or_null(applied.artifact_digest));
  object.append_unique("component_refs", text_list(applied.component_refs));
  return json::Value(std::move(object));
}

// provider_release_digest is written only when present, matching its place as the one optional
// field in the context reader's table.
Result<json::Value> write_context(const Context& context) {
  json::Object fields;
  for (const auto& [path, keys] : context.written_fields) fields.append_unique(path, text_list(keys));
  json::Object object;
  object.append_unique("written_fields", json::Value(std::move(fields)));
  forward::observation_to_json(object, "ledger_before", context.ledger_before);
  forward::observation_to_json(object, "state_before", context.state_before);
  object.append_unique("applied", applied_to_json(context.applied));
  if (context.provider_release_digest) {
    object.append_unique("provider_release_digest", json::Value(*context.provider_release_digest));
  }
  json::Value value(std::move(object));
  // Refuses rather than writing a value that would not read back as the same context.
  if (!is_representable(value)) {
    return runtime_error(RuntimeErrorKind::state_unavailable, "cannot encode the forward operation context");
  }
  return value;
}

// The lambda's index follows kFields order, so reordering the table without the switch reads
// fields into the wrong members; the default case reads index 8, component_refs.
json::ReadResult<Applied> read_applied(json::Cursor& cursor) {
  static constexpr json::Field kFields[] = {
      {"setup_id", false},      {"setup_definition_digest", false}, {"setup_version", false},
      {"setup_version_passport_digest", false},                     {"written_paths", true},
      {"bundle_format", false}, {"bundle_digest", false},           {"artifact_digest", false},
      {"component_refs", true},
  };
  const json::Record record{.name = "struct Applied", .fields = kFields, .deny_unknown = true,
                            .positional_complete = true};
  Applied applied;
  auto read = json::read_record(cursor, record, [&](std::size_t field) -> json::ReadStatus {
    switch (field) {
      case 0: return json::assign(read_optional_text(cursor), applied.setup_id);
      case 1: return json::assign(read_optional_text(cursor), applied.setup_definition_digest);
      case 2: return json::assign(read_optional_text(cursor), applied.setup_version);
      case 3: return json::assign(read_optional_text(cursor), applied.setup_version_passport_digest);
      case 4: return json::assign(json::read_string_list(cursor), applied.written_paths);
      case 5: return json::assign(read_optional_text(cursor), applied.bundle_format);
      case 6: return json::assign(read_optional_text(cursor), applied.bundle_digest);
      case 7: return json::assign(read_optional_text(cursor), applied.artifact_digest);
      default: return json::assign(json::read_string_list(cursor), applied.component_refs);
    }
  });
  if (!read) return std::unexpected(read.error());
  return applied;
}

json::ReadResult<Context> read_context(json::Cursor& cursor) {
  static constexpr json::Field kFields[] = {{"written_fields", true},
                                            {"ledger_before", true},
                                            {"state_before", true},
                                            {"applied", true},
                                            {"provider_release_digest", false}};
  // Not positionally complete: an array of the first four reads, as an
  // earlier build's context.
  const json::Record record{.name = "struct Context", .fields = kFields, .deny_unknown = true};
  // Both observations accept the object or the array form.
  constexpr auto kForm = forward::RecordForm::object_or_array;
  Context context;
  auto read = json::read_record(cursor, record, [&](std::size_t field) -> json::ReadStatus {
    switch (field) {
      case 0: return json::assign(read_written_fields(cursor), context.written_fields);
      case 1: return json::assign(forward::read_observation(cursor, kForm), context.ledger_before);
      case 2: return json::assign(forward::read_observation(cursor, kForm), context.state_before);
      case 3: return json::assign(read_applied(cursor), context.applied);
      default: return json::assign(read_optional_text(cursor), context.provider_release_digest);
    }
  });
  if (!read) return std::unexpected(read.error());
  return context;
}

// finish refuses any text left after the context, so a valid context followed by more data is not
// accepted.
json::ReadResult<Context> read_context_text(std::string_view text) {
  json::Cursor cursor(text);
  auto context = read_context(cursor);
  if (!context) return context;
  if (auto rest = cursor.finish(); !rest) return std::unexpected(rest.error());
  return context;
}

// Reading through compact text gives a value the same field table, unknown-field refusal and order
// rules as stored text.
json::ReadResult<Context> read_context(const json::Value& value) {
  return read_context_text(json::to_compact_json(value));
}

}  // namespace vss
