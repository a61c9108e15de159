/*
 * Builds error texts in a fixed wording and reads JSON into records described by a Record, a list
 * of Fields with names and required flags. read_record accepts either an object keyed by field
 * name or an array in field order. For each field present it calls read_field with the field's
 * index, and that callback must consume exactly one value from the cursor. read_variant_name reads
 * a name given either as a string or as a single-key map whose value is null.
 */
#include <string>
#include <vector>

#include "json/text_forms.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss::json {
namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // Exactly two names are joined with "or"; one name is returned alone in backticks, and an empty
  // list gives an empty string.
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::vector<std::string_view> field_names(const Record& record) {
  std::vector<std::string_view> names;
  names.reserve(record.fields.size());
  for (const Field& field : record.fields) names.push_back(field.name);
  return names;
}

}  // namespace

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(name) + "`, ";
  out += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  out += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// Arrays and objects are described only as "sequence" and "map", without their contents.
std::string describe_unexpected(const Value& value) {
  std::string out;
  switch (value.type()) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::unsigned_integer: return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case Value::Type::negative_integer: return "integer `" + std::to_string(value.as_negative()) + "`";
    case Value::Type::floating:
      out = "floating point `";
      detail::append_floating_plain(value.as_floating(), out);
      out += '`';
      return out;
    case Value::Type::string:
      out = "string ";
      text::append_quoted(out, value.as_string());
      return out;
    case Value::Type::array: return "sequence";
    case Value::Type::object: return "map";
  }
  return out;
}

// In object form, unknown keys are skipped unless deny_unknown is set, a repeated known key is an
// error, and required fields are checked only after the closing brace. Keys are matched by linear
// search over record.fields.
ReadStatus read_record(Cursor& cursor, const Record& record, FieldReader read_field) {
  auto token = cursor.peek();
  if (!token) return std::unexpected(token.error());
  const std::size_t count = record.fields.size();

  if (*token == Token::object) {
    if (auto ok = cursor.begin_object(record.name); !ok) return ok;
    std::vector<bool> seen(count, false);
    for (;;) {
      auto key = cursor.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t field = 0;
      while (field < count && record.fields[field].name != **key) ++field;
      if (field == count) {
        if (record.deny_unknown) return std::unexpected(cursor.fail(unknown_field(**key, field_names(record))));
        if (auto ok = cursor.skip_value(); !ok) return ok;
        continue;
      }
      if (seen[field]) return std::unexpected(cursor.fail(duplicate_field(record.fields[field].name)));
      seen[field] = true;
      if (auto ok = read_field(field); !ok) return ok;
    }
    for (std::size_t field = 0; field < count; ++field)
      if (record.fields[field].required && !seen[field])
        return std::unexpected(cursor.fail(missing_field(record.fields[field].name)));
    return {};
  }

  if (*token == Token::array) {
    if (auto ok = cursor.begin_array(record.name); !ok) return ok;
    std::size_t given = 0;
    bool closed = false;
    // Reads at most count elements; if the array has not closed by then, one more element is a
    // "trailing characters" error at that element's first byte.
    for (; given < count; ++given) {
      auto more = cursor.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        closed = true;
        break;
      }
      if (auto ok = read_field(given); !ok) return ok;
    }
    if (!closed) {
      auto more = cursor.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(cursor.fail_at_next("trailing characters"));
      return {};
    }
    // Example with the journal's eight fields: an array of 6 elements passes when
    // positional_complete is false, since fields 6 and 7 are optional. An array of 5 fails with
    // invalid length 5, expected struct Journal with 8 elements.
    for (std::size_t field = given; field < count; ++field) {
      if (!record.fields[field].required && !record.positional_complete) continue;
      const std::string expected = record.length_text.empty()
                                       ? std::string(record.name) + " with " + std::to_string(count) + " elements"
                                       : std::string(record.length_text);
      return std::unexpected(cursor.fail(invalid_length(field, expected)));
    }
    return {};
  }

  return std::unexpected(cursor.invalid_type(record.name));
}

// Any value other than null under the single key fails with an "expected unit" error. An empty
// map, or a map with a second key, fails with an "invalid value" error.
ReadResult<std::string> read_variant_name(Cursor& cursor, std::string_view expected) {
  auto token = cursor.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::string) return cursor.read_string(expected);
  if (*token != Token::object) return std::unexpected(cursor.invalid_type(expected));
  if (auto ok = cursor.begin_object(expected); !ok) return std::unexpected(ok.error());
  auto key = cursor.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(cursor.fail(invalid_value("map", "map with a single key")));
  // The name is copied because the next next_key call overwrites the view's storage.
  std::string name(**key);
  auto null = cursor.take_null();
  if (!null) return std::unexpected(null.error());
  if (!*null) return std::unexpected(cursor.invalid_type("unit"));
  auto more = cursor.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(cursor.fail(invalid_value("map", "map with a single key")));
  return name;
}

// Each element must be a JSON string; any other element fails with the read_string error.
ReadResult<std::vector<std::string>> read_string_list(Cursor& cursor) {
  return read_list(cursor, [](Cursor& c) { return c.read_string(); });
}

}  // namespace vss::json
