/*
 * Converts change-log records to and from JSON. The writers append JSON text to a string. An
 * observation becomes an object with a "parents" map from name to identity pair and a "file" stamp
 * or null. Content after a change becomes a three-element array of digest, length and mode, or
 * null. observation_to_json builds the same observation shape as a json::Object tree instead of
 * text. The readers walk a json::Cursor: read_observation hands its members to read_parents and
 * read_stamp through json::read_record with unknown members refused, and read_after takes exactly
 * three array elements.
 */
#include "setup_core/forward/record_json.hpp"

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/canonical.hpp"

namespace vss::forward {
namespace {

// Members are always written in the order identity, digest, length, mode, and the numbers as
// decimal text from std::to_string.
void write_stamp_json(const Stamp& stamp, std::string& out) {
  out += "{\"identity\":";
  out += encode_identity_pair(stamp.identity);
  out += ",\"digest\":";
  json::write_json_string(stamp.digest, out);
  out += ",\"length\":";
  out += std::to_string(stamp.length);
  out += ",\"mode\":";
  out += std::to_string(stamp.mode);
  out += '}';
}

// The change log's forms are objects only: the positional array form that
// the record reader also knows is refused there.
json::ReadStatus require_form(json::Cursor& cursor, RecordForm form, std::string_view expected) {
  // object_or_array leaves the choice of shape to read_record. Any other form only peeks, so the
  // object token is still there for read_record to consume.
  if (form == RecordForm::object_or_array) return {};
  auto token = cursor.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != json::Token::object) return std::unexpected(cursor.invalid_type(expected));
  return {};
}

// Reads an object of directory name to identity pair. A name given twice keeps its last pair,
// because insert_or_assign replaces the earlier one.
json::ReadResult<ParentMap> read_parents(json::Cursor& cursor) {
  if (auto opened = cursor.begin_object("a map of parent directories"); !opened) {
    return std::unexpected(opened.error());
  }
  ParentMap parents;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty key means the closing brace was reached, so the map gathered so far is complete; an
    // empty object gives an empty map.
    if (!*key) return parents;
    std::string name(**key);
    auto pair = read_identity_pair(cursor);
    if (!pair) return std::unexpected(pair.error());
    parents.insert_or_assign(std::move(name), *pair);
  }
}

}  // namespace

void write_observation_json(const Observation& observation, std::string& out) {
  out += "{\"parents\":{";
  bool first = true;
  // Parents are written in the map's iteration order, with a comma before every entry but the
  // first. For example, one parent "a" and no file gives {"parents":{"a":<pair>},"file":null}.
  for (const auto& [key, identity] : observation.parents) {
    if (!first) out += ',';
    first = false;
    json::write_json_string(key, out);
    out += ':';
    out += encode_identity_pair(identity);
  }
  out += "},\"file\":";
  if (observation.file) {
    write_stamp_json(*observation.file, out);
  } else {
    out += "null";
  }
  out += '}';
}

void observation_to_json(json::Object& object, std::string_view key, const Observation& observation) {
  // In the tree form, each identity pair is a two-element array of device then inode.
  const auto pair = [](const IdentityPair& identity) {
    return json::Value(json::Array{json::Value::unsigned_integer(identity.device),
                                   json::Value::unsigned_integer(identity.inode)});
  };
  json::Object parents;
  for (const auto& [name, identity] : observation.parents) parents.append_unique(name, pair(identity));
  // With no stamp, file stays a default-constructed json::Value.
  json::Value file;
  if (observation.file) {
    const Stamp& stamp = *observation.file;
    json::Object fields;
    fields.append_unique("identity", pair(stamp.identity));
    fields.append_unique("digest", json::Value(stamp.digest));
    fields.append_unique("length", json::Value::unsigned_integer(stamp.length));
    fields.append_unique("mode", json::Value::unsigned_integer(stamp.mode));
    file = json::Value(std::move(fields));
  }
  json::Object value;
  value.append_unique("parents", json::Value(std::move(parents)));
  value.append_unique("file", std::move(file));
  // The finished observation is inserted into the caller's object under key.
  object.insert(std::string(key), json::Value(std::move(value)));
}

std::string encode_observation(const Observation& observation) {
  std::string out;
  write_observation_json(observation, out);
  return out;
}

// The digest is computed here from the bytes, and the length is their count. For example, 5 bytes
// with mode 420 give ["<digest of the bytes>",5,420].
void write_after_json(const std::optional<FileContent>& after, std::string& out) {
  if (!after) {
    out += "null";
    return;
  }
  out += '[';
  json::write_json_string(digest_bytes(after->bytes), out);
  out += ',';
  out += std::to_string(after->bytes.size());
  out += ',';
  out += std::to_string(after->mode);
  out += ']';
}

// A JSON null is consumed and yields an empty optional. Anything else must be a Stamp record, in
// the object form when form asks for it.
json::ReadResult<std::optional<Stamp>> read_stamp(json::Cursor& cursor, RecordForm form) {
  auto null = cursor.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<Stamp>();
  if (auto shape = require_form(cursor, form, "struct Stamp"); !shape) return std::unexpected(shape.error());
  // The order of these entries fixes the field indices that the callback below switches on.
  static constexpr json::Field kFields[] = {
      {"identity", true}, {"digest", true}, {"length", true}, {"mode", true}};
  Stamp stamp;
  const json::Record record{.name = "struct Stamp", .fields = kFields, .deny_unknown = true, .positional_complete = true};
  auto read = json::read_record(cursor, record, [&](std::size_t field) -> json::ReadStatus {
    switch (field) {
      case 0: return json::assign(read_identity_pair(cursor), stamp.identity);
      case 1: return json::assign(cursor.read_string(), stamp.digest);
      case 2: return json::assign(cursor.read_u64(), stamp.length);
      // Only four fields are listed, so the default case is index 3, mode, read as a 32-bit value;
      // length at index 2 is read as 64-bit.
      default: return json::assign(cursor.read_u32(), stamp.mode);
    }
  });
  if (!read) return std::unexpected(read.error());
  return std::optional<Stamp>(std::move(stamp));
}

json::ReadResult<Observation> read_observation(json::Cursor& cursor, RecordForm form) {
  if (auto shape = require_form(cursor, form, "struct Observation"); !shape) return std::unexpected(shape.error());
  // The form is passed on to read_stamp, so a nested file stamp obeys the same object-only rule as
  // the observation.
  static constexpr json::Field kFields[] = {{"parents", true}, {"file", false}};
  Observation observation;
  const json::Record record{
      .name = "struct Observation", .fields = kFields, .deny_unknown = true, .positional_complete = true};
  auto read = json::read_record(cursor, record, [&](std::size_t field) -> json::ReadStatus {
    if (field == 0) return json::assign(read_parents(cursor), observation.parents);
    return json::assign(read_stamp(cursor, form), observation.file);
  });
  if (!read) return std::unexpected(read.error());
  return observation;
}

json::ReadResult<std::optional<RecordedAfter>> read_after(json::Cursor& cursor) {
  constexpr std::string_view kExpected = "an array of digest, length and mode";
  auto null = cursor.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<RecordedAfter>();
  if (auto opened = cursor.begin_array(kExpected); !opened) return std::unexpected(opened.error());
  RecordedAfter after;
  std::size_t count = 0;
  for (;;) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    json::ReadStatus read;
    switch (count) {
      case 0: read = json::assign(cursor.read_string(), after.digest); break;
      case 1: read = json::assign(cursor.read_u64(), after.length); break;
      case 2: read = json::assign(cursor.read_u32(), after.mode); break;
      // A fourth element fails at once without reading the rest; with count 3 the length reported
      // is 4.
      default: return std::unexpected(cursor.fail(json::invalid_length(count + 1, kExpected)));
    }
    if (!read) return std::unexpected(read.error());
    ++count;
  }
  // A short array is refused with its true length; for example, two elements report 2.
  if (count != 3) return std::unexpected(cursor.fail(json::invalid_length(count, kExpected)));
  return std::optional<RecordedAfter>(std::move(after));
}

}  // namespace vss::forward
