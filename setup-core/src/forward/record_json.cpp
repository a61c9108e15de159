#include "setup_core/forward/record_json.hpp"

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/canonical.hpp"

namespace vss::forward {
namespace {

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

// The stored forms are objects only: the positional array form that the
// record reader also knows is refused here.
json::ReadStatus require_object(json::Cursor& cursor, std::string_view expected) {
  auto token = cursor.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != json::Token::object) return std::unexpected(cursor.invalid_type(expected));
  return {};
}

json::ReadResult<ParentMap> read_parents(json::Cursor& cursor) {
  if (auto opened = cursor.begin_object("a map of parent directories"); !opened) {
    return std::unexpected(opened.error());
  }
  ParentMap parents;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(key.error());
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

std::string encode_observation(const Observation& observation) {
  std::string out;
  write_observation_json(observation, out);
  return out;
}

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

json::ReadResult<std::optional<Stamp>> read_stamp(json::Cursor& cursor) {
  auto null = cursor.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<Stamp>();
  if (auto object = require_object(cursor, "struct Stamp"); !object) return std::unexpected(object.error());
  static constexpr json::Field kFields[] = {
      {"identity", true}, {"digest", true}, {"length", true}, {"mode", true}};
  Stamp stamp;
  auto read = json::read_record(cursor, {"struct Stamp", kFields, true}, [&](std::size_t field) -> json::ReadStatus {
    switch (field) {
      case 0: return json::assign(read_identity_pair(cursor), stamp.identity);
      case 1: return json::assign(cursor.read_string(), stamp.digest);
      case 2: return json::assign(cursor.read_u64(), stamp.length);
      default: return json::assign(cursor.read_u32(), stamp.mode);
    }
  });
  if (!read) return std::unexpected(read.error());
  return std::optional<Stamp>(std::move(stamp));
}

json::ReadResult<Observation> read_observation(json::Cursor& cursor) {
  if (auto object = require_object(cursor, "struct Observation"); !object) return std::unexpected(object.error());
  static constexpr json::Field kFields[] = {{"parents", true}, {"file", false}};
  Observation observation;
  auto read = json::read_record(cursor, {"struct Observation", kFields, true},
                                [&](std::size_t field) -> json::ReadStatus {
                                  if (field == 0) return json::assign(read_parents(cursor), observation.parents);
                                  return json::assign(read_stamp(cursor), observation.file);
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
      default: return std::unexpected(cursor.fail(json::invalid_length(count + 1, kExpected)));
    }
    if (!read) return std::unexpected(read.error());
    ++count;
  }
  if (count != 3) return std::unexpected(cursor.fail(json::invalid_length(count, kExpected)));
  return std::optional<RecordedAfter>(std::move(after));
}

}  // namespace vss::forward
