/*
 * Encodes, decodes, checks and digests the receipt that a prefix keeps for an installed command
 * version. write_receipt_json builds the stored text by hand, and put_receipt_record stores it
 * under a record key. load_receipt fetches that payload, parses it strictly through read_receipt
 * and parse_receipt, and then runs verify_receipt against the open prefix handle and the receipt's
 * own entries. digest_receipt builds a separate json::Value from the same members and digests it
 * under a fixed tag, so its result does not depend on the stored text.
 */
#include "setup_core/software/store/receipt.hpp"

#include <array>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/software/prefix/inspection.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/record_json.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"
#include "software/store/record_reading.hpp"

namespace vss::software {
namespace {

// Tag passed with the receipt value to digest_tagged_json. Changing it changes every receipt
// digest, so a rollback target holding an existing digest would no longer match digest_receipt.
constexpr std::string_view kReceiptDigestTag = "kelvo-software-receipt/1";

ReadResult<TreeEntry> parse_tree_entry(Cursor& cursor) {
  // All four members are required. The case numbers in the lambda below are indices into this
  // array, so reordering the array means reordering the switch.
  static constexpr Field kFields[] = {{"path", true}, {"kind", true}, {"mode", true}, {"payload", true}};
  TreeEntry entry;
  // The lambda gets the index of each member as it is met and reads that member's value into
  // entry; the default case is index 3, the payload.
  auto read = json::read_record(cursor, {"struct Entry", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_string(), entry.path);
      case 1: return assign(parse_entry_kind(cursor), entry.kind);
      case 2: return assign(cursor.read_u32(), entry.mode);
      default: return assign(cursor.read_string(), entry.payload);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entry;
}

// Identity as an object of two unsigned integers, used only for the value that digest_receipt
// builds.
json::Value identity_value(const Identity& identity) {
  json::Object object;
  object.insert("device", json::Value::unsigned_integer(identity.device));
  object.insert("inode", json::Value::unsigned_integer(identity.inode));
  return json::Value(std::move(object));
}

}  // namespace

// Writes the entries as a JSON array in stored order, each object holding path, kind, mode and
// payload in that order; an empty vector gives "[]". Path and payload are escaped by
// write_json_string, while the kind name is placed between quotes as it is.
void write_tree_entries_json(const std::vector<TreeEntry>& entries, std::string& out) {
  out += '[';
  bool first = true;
  for (const TreeEntry& entry : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    json::write_json_string(entry.path, out);
    out += ",\"kind\":\"";
    out += entry_kind_name(entry.kind);
    out += "\",\"mode\":";
    out += std::to_string(entry.mode);
    out += ",\"payload\":";
    json::write_json_string(entry.payload, out);
    out += '}';
  }
  out += ']';
}

// schema_version comes first and without a comma, because each item of write_text_members starts
// with its own comma. The members after it follow in a fixed order, which keeps the text stable
// for equal receipts.
void write_receipt_json(const Receipt& receipt, std::string& out) {
  out += "{\"schema_version\":";
  out += std::to_string(receipt.schema_version);
  write_text_members({{"command", receipt.command},
                      {"version", receipt.version},
                      {"member", receipt.member},
                      {"artifact_sha256", receipt.artifact_sha256},
                      {"tree_digest", receipt.tree_digest}},
                     out);
  out += ",\"entries\":";
  write_tree_entries_json(receipt.entries, out);
  out += ",\"root_identity\":";
  store::write_identity_json(receipt.root_identity, out);
  out += ",\"tree_identity\":";
  store::write_identity_json(receipt.tree_identity, out);
  out += '}';
}

// Accepts only the three names listed here, through read_unit_variant; any other value fails the
// read.
ReadResult<EntryKind> parse_entry_kind(Cursor& cursor) {
  static constexpr std::array<std::string_view, 3> kNames = {"directory", "file", "link"};
  return read_unit_variant<EntryKind>(cursor, kNames);
}

ReadResult<std::vector<TreeEntry>> parse_tree_entries(Cursor& cursor) {
  return json::read_list(cursor, parse_tree_entry);
}

ReadResult<Receipt> parse_receipt(Cursor& cursor) {
  // Nine required members. Cases 0 to 7 of the switch index this array, and the default case takes
  // index 8, tree_identity.
  static constexpr Field kFields[] = {{"schema_version", true}, {"command", true},       {"version", true},
                                      {"member", true},         {"artifact_sha256", true}, {"tree_digest", true},
                                      {"entries", true},        {"root_identity", true}, {"tree_identity", true}};
  Receipt receipt;
  auto read = json::read_record(cursor, {"struct Receipt", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(cursor.read_u32(), receipt.schema_version);
      case 1: return assign(cursor.read_string(), receipt.command);
      case 2: return assign(cursor.read_string(), receipt.version);
      case 3: return assign(cursor.read_string(), receipt.member);
      case 4: return assign(cursor.read_string(), receipt.artifact_sha256);
      case 5: return assign(cursor.read_string(), receipt.tree_digest);
      case 6: return assign(parse_tree_entries(cursor), receipt.entries);
      case 7: return assign(read_identity(cursor), receipt.root_identity);
      default: return assign(read_identity(cursor), receipt.tree_identity);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return receipt;
}

// Reads one whole payload. A parse failure, or a cursor that does not finish cleanly (for example
// text left after the receipt), becomes the generic store error, and the cursor's own error detail
// is dropped.
Result<Receipt> read_receipt(std::string_view payload) {
  Cursor cursor(payload);
  auto receipt = parse_receipt(cursor);
  if (!receipt || !cursor.finish()) return store_error();
  return std::move(*receipt);
}

// The key's columns are computed first, so a bad key fails before anything is encoded. The size
// check uses kReceiptPayloadLimit, the same limit load_receipt passes when reading, so a receipt
// too large to load back is never stored.
Status put_receipt_record(int prefix, const RecordKey& key, const Receipt& receipt) {
  auto columns = record_key_columns(key);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::string encoded;
  encoded.reserve(128);
  write_receipt_json(receipt, encoded);
  if (encoded.size() > kReceiptPayloadLimit) return store_error();
  return put_record_payload(prefix, *columns, encoded);
}

// A receipt is accepted only when its schema is 1, it names the requested command and version, its
// root identity is that of the open prefix handle, both digests have SHA-256 form, the member is a
// plain relative path, and the digest recomputed from its entries equals tree_digest. Every
// mismatch gives the same store error.
Status verify_receipt(const Receipt& receipt, int prefix, std::string_view command, std::string_view version) {
  if (receipt.schema_version != 1 || receipt.command != command || receipt.version != version) {
    return store_error();
  }
  auto identity = read_handle_identity(prefix);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != receipt.root_identity || !is_sha256_digest(receipt.artifact_sha256) ||
      !is_sha256_digest(receipt.tree_digest) || !is_plain_relative_path(receipt.member)) {
    return store_error();
  }
  auto digest = stage_digest_of_entries(receipt.entries);
  if (!digest || *digest != receipt.tree_digest) return store_error();
  return {};
}

// Gives one of three results: an error, an empty optional when the prefix holds no receipt record
// for this command and version, or a receipt that has passed verify_receipt. A record that exists
// but fails to parse or verify is an error, not an empty result.
Result<std::optional<Receipt>> load_receipt(int prefix, std::string_view command, std::string_view version) {
  auto names = command_version_key(command, version);
  if (!names) return std::unexpected(std::move(names.error()));
  const RecordKey key = RecordKey::receipt(names->first, names->second);
  auto payload = load_record_payload(prefix, key, kReceiptPayloadLimit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<Receipt>();
  auto receipt = read_receipt(**payload);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (auto s = verify_receipt(*receipt, prefix, command, version); !s) return std::unexpected(std::move(s.error()));
  return std::optional<Receipt>(std::move(*receipt));
}

// Builds a value holding every receipt member, with entries in stored order, and digests it under
// the receipt tag. Rollback compares this digest with the one saved in its target, so adding,
// renaming or retyping a member here changes the digest of every existing receipt.
Result<std::string> digest_receipt(const Receipt& receipt) {
  json::Array entries;
  entries.reserve(receipt.entries.size());
  for (const TreeEntry& entry : receipt.entries) {
    json::Object object;
    object.insert("path", json::Value(entry.path));
    object.insert("kind", json::Value(entry_kind_name(entry.kind)));
    object.insert("mode", json::Value::unsigned_integer(entry.mode));
    object.insert("payload", json::Value(entry.payload));
    entries.emplace_back(std::move(object));
  }
  json::Object object;
  object.insert("schema_version", json::Value::unsigned_integer(receipt.schema_version));
  object.insert("command", json::Value(receipt.command));
  object.insert("version", json::Value(receipt.version));
  object.insert("member", json::Value(receipt.member));
  object.insert("artifact_sha256", json::Value(receipt.artifact_sha256));
  object.insert("tree_digest", json::Value(receipt.tree_digest));
  object.insert("entries", json::Value(std::move(entries)));
  object.insert("root_identity", identity_value(receipt.root_identity));
  object.insert("tree_identity", identity_value(receipt.tree_identity));
  return digest_tagged_json(kReceiptDigestTag, json::Value(std::move(object)));
}

}  // namespace vss::software
