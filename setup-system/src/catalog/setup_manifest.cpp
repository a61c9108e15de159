/*
 * Parses the bytes of a setup manifest into a SetupManifest by running a JSON cursor through a
 * record reader that calls back with a field index. Each record pairs a table of member names and
 * flags with a switch on that index, so the table's order and the switch's cases must stay in
 * step. Component references are an array of nested records with their own four-member table. The
 * parse succeeds only when the record is read and the cursor then reaches the end of the input.
 */
#include "setup_system/catalog/setup_manifest.hpp"

#include "setup_core/json/cursor.hpp"

namespace vss::catalog {
namespace {

using json::Cursor;
using json::ReadStatus;

using json::assign;

// A text member that may also be null (or left out).
ReadStatus read_optional_string(Cursor& cursor, std::optional<std::string>& out) {
  // A null value empties the member, so an explicit null and a member left out both end with no
  // value.
  auto null = cursor.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  // Anything that is not null must read as a string; the cursor's error is passed up unchanged and
  // fails the whole manifest.
  auto text = cursor.read_string();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

// Positions 0 to 3 are the cases of the switch in read_component_ref; moving one without the other
// would store values in the wrong member.
constexpr json::Field component_fields[] = {
    {"stable_id", true}, {"version", true}, {"passport_digest", true}, {"adaptation_id", true}};

ReadStatus read_component_ref(Cursor& cursor, CatalogComponentRef& ref) {
  return json::read_record(cursor, {"struct CatalogComponentRef", component_fields},
                           [&](std::size_t field) -> ReadStatus {
                             switch (field) {
                               case 0: return assign(cursor.read_string(), ref.stable_id);
                               case 1: return assign(cursor.read_string(), ref.version);
                               case 2: return assign(cursor.read_string(), ref.passport_digest);
                               // The default case is index 3, adaptation_id.
                               default: return assign(cursor.read_string(), ref.adaptation_id);
                             }
                           });
}

// A value that does not open an array fails here, before refs is touched.
ReadStatus read_component_refs(Cursor& cursor, std::vector<CatalogComponentRef>& refs) {
  if (auto open = cursor.begin_array(); !open) return open;
  // Clearing first leaves refs holding exactly this array's elements; an empty array leaves it
  // empty.
  refs.clear();
  for (;;) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(more.error());
    // next_element reports false at the closing bracket, which is the only way out of the loop
    // without an error.
    if (!*more) return {};
    CatalogComponentRef ref;
    if (auto read = read_component_ref(cursor, ref); !read) return read;
    refs.push_back(std::move(ref));
  }
}

// The first three members are required; the positional form may end after
// any later one, the rest keeping their defaults.
constexpr json::Field manifest_fields[] = {
    {"schema_version", true},        {"id", true},
    {"description", true},           {"sources", false},
    {"setup_stable_id", false},      {"setup_version", false},
    {"setup_passport_digest", false}, {"component_refs", false}};

}  // namespace

std::expected<SetupManifest, json::ParseError> parse_setup_manifest(std::string_view bytes) {
  Cursor cursor(bytes);
  SetupManifest manifest;
  auto read = json::read_record(cursor, {"struct SetupManifest", manifest_fields},
                                [&](std::size_t field) -> ReadStatus {
                                  switch (field) {
                                    // Any unsigned 32-bit value is accepted here;
                                    // read_catalog_entry then drops every manifest whose version
                                    // is not 1.
                                    case 0: return assign(cursor.read_u32(), manifest.schema_version);
                                    case 1: return assign(cursor.read_string(), manifest.id);
                                    case 2: return assign(cursor.read_string(), manifest.description);
                                    case 3: return assign(json::read_string_list(cursor), manifest.sources);
                                    case 4: return read_optional_string(cursor, manifest.setup_stable_id);
                                    case 5: return read_optional_string(cursor, manifest.setup_version);
                                    case 6: return read_optional_string(cursor, manifest.setup_passport_digest);
                                    // The default case is index 7, component_refs.
                                    default: return read_component_refs(cursor, manifest.component_refs);
                                  }
                                });
  // finish runs only after a successful read, so the first error is the one reported, and bytes
  // after the record make the parse fail.
  if (read) read = cursor.finish();
  if (!read) return std::unexpected(read.error());
  return manifest;
}

}  // namespace vss::catalog
