/*
 * Reads, checks and writes the JSON records of a pending store operation: the intent record with
 * its operation reference, identities and optional allocation, and the operation's outcome. Each
 * reader hands json::read_record a Field table and a callback that reads the field at a given
 * index into the matching member. Parsing and validation are separate steps: the check_* functions
 * test the parsed values and return store_error on the first rule broken. Outcomes are written as
 * compact JSON and read back key by key, and check_outcome_kind ties an outcome to the intent kind
 * it may follow.
 */
#include "setup_core/software/store/operation_records.hpp"

#include <array>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/record_json.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "software/store/record_reading.hpp"

namespace vss::software {
namespace {

// Used both to recognise a digest and to strip the prefix from digest_bytes output in
// prefix_marker_name.
constexpr std::string_view kDigestPrefix = "sha256:";
// Counts bytes, not code points, of an operation id.
constexpr std::size_t kMaxOperationIdBytes = 256;

// Walks the text as UTF-8; false on a malformed sequence or a control
// character (below U+0020, U+007F..U+009F).
bool free_of_controls(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t code = 0;
    std::size_t length = 0;
    // ASCII is one byte; the other branches keep only the payload bits of a multi-byte lead.
    if (lead < 0x80) {
      code = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      length = 4;
    } else {
      // A continuation byte (10xxxxxx) in lead position, or a byte of 0xF8 or above, is malformed.
      return false;
    }
    // A sequence cut off by the end of the text is rejected rather than read past the end.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Example: "\xC2\x85" gives 0x02 from the lead and 0x05 from the next byte, so code = (2 << 6)
    // | 5 = 0x85, a C1 control, and the text is refused.
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
    i += length;
  }
  return true;
}

ReadResult<IntentKind> read_intent_kind(Cursor& cursor) {
  // The three spellings the kind may take in a record.
  static constexpr std::array<std::string_view, 3> kNames = {"install", "update", "remove"};
  return read_unit_variant<IntentKind>(cursor, kNames);
}

ReadResult<Intent> read_intent(Cursor& cursor) {
  // Indices 0 to 3 of this table are the values the callback's switch receives.
  static constexpr Field kFields[] = {{"binding", true}, {"command", true}, {"version", true}, {"kind", true}};
  Intent intent;
  auto read = json::read_record(cursor, {"struct Intent", kFields, true}, [&](std::size_t field) -> ReadStatus {
    switch (field) {
      case 0: return assign(read_operation_ref(cursor), intent.binding);
      case 1: return assign(cursor.read_string(), intent.command);
      case 2: return assign(cursor.read_string(), intent.version);
      // Only index 3, "kind", reaches the default with four fields.
      default: return assign(read_intent_kind(cursor), intent.kind);
    }
  });
  // On failure the partly filled intent is dropped and the read error passed up.
  if (!read) return std::unexpected(std::move(read.error()));
  return intent;
}

ReadResult<Allocation> read_allocation(Cursor& cursor) {
  static constexpr Field kFields[] = {{"parent", true}, {"leaf", true}, {"stage", true}};
  Allocation allocation;
  auto read =
      json::read_record(cursor, {"struct Allocation", kFields, true}, [&](std::size_t field) -> ReadStatus {
        switch (field) {
          // The parent is a device and inode pair, read as a nested record.
          case 0: return assign(read_identity(cursor), allocation.parent);
          case 1: return assign(cursor.read_string(), allocation.leaf);
          default: return assign(cursor.read_string(), allocation.stage);
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return allocation;
}

}  // namespace

bool is_sha256_digest(std::string_view text) {
  // Exactly 7 + 64 = 71 characters; only lowercase hex follows, so an uppercase 'A' fails.
  if (text.size() != kDigestPrefix.size() + 64 || !text.starts_with(kDigestPrefix)) return false;
  for (char c : text.substr(kDigestPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status check_operation_ref(const OperationRef& ref) {
  // An id fails if empty, over 256 bytes, malformed UTF-8 or holding a control character.
  if (ref.id.empty() || ref.id.size() > kMaxOperationIdBytes || !free_of_controls(ref.id)) return store_error();
  if (!is_sha256_digest(ref.digest)) return store_error();
  return {};
}

bool same_operation_ref(const OperationRef& a, const OperationRef& b) {
  return a.id == b.id && a.digest == b.digest;
}

std::string prefix_marker_name(std::string_view text) {
  // substr drops as many leading characters as kDigestPrefix has, so the name carries the hex part
  // of the leaf's digest.
  return ".kelvo-prefix-" + digest_bytes(text).substr(kDigestPrefix.size());
}

Status check_prefix_marker(const Allocation& allocation) {
  if (!is_single_component_name(allocation.leaf)) return store_error();
  // The stage name is recomputed from the leaf and compared, so a record cannot name an arbitrary
  // stage directory.
  if (allocation.stage != prefix_marker_name(allocation.leaf)) return store_error();
  return {};
}

ReadResult<Identity> read_identity(Cursor& cursor) {
  static constexpr Field kFields[] = {{"device", true}, {"inode", true}};
  Identity identity;
  auto read = json::read_record(cursor, {"struct Identity", kFields, false}, [&](std::size_t field) -> ReadStatus {
    // Index 0 fills device and index 1 fills inode, both as unsigned 64-bit values.
    return assign(cursor.read_u64(), field == 0 ? identity.device : identity.inode);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return identity;
}

ReadResult<OperationRef> read_operation_ref(Cursor& cursor) {
  static constexpr Field kFields[] = {{"id", true}, {"digest", true}};
  OperationRef ref;
  auto read =
      json::read_record(cursor, {"struct OperationRef", kFields, true}, [&](std::size_t field) -> ReadStatus {
        // Index 0 is the id and index 1 the digest; neither is validated here (see
        // check_operation_ref).
        return assign(cursor.read_string(), field == 0 ? ref.id : ref.digest);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return ref;
}

// Keys are written in the order read_operation_ref lists them, with no whitespace.
void write_operation_ref_json(const OperationRef& ref, std::string& out) {
  out += "{\"id\":";
  json::write_json_string(ref.id, out);
  out += ",\"digest\":";
  json::write_json_string(ref.digest, out);
  out += '}';
}

ReadResult<IntentRecord> read_intent_record(std::string_view bytes) {
  // Only allocation is flagged false; it is read through read_nullable into the optional member.
  static constexpr Field kFields[] = {{"schema_version", true}, {"intent", true},         {"root_identity", true},
                                      {"control", true},        {"member", true},         {"bin_was_absent", true},
                                      {"initial_digest", true}, {"outside_digest", true}, {"allocation", false}};
  Cursor cursor(bytes);
  IntentRecord record;
  auto read =
      json::read_record(cursor, {"struct IntentRecord", kFields, true}, [&](std::size_t field) -> ReadStatus {
        switch (field) {
          case 0: return assign(cursor.read_u32(), record.schema_version);
          case 1: return assign(read_intent(cursor), record.intent);
          case 2: return assign(read_identity(cursor), record.root_identity);
          case 3: return assign(cursor.read_string(), record.control);
          case 4: return assign(cursor.read_string(), record.member);
          case 5: return assign(cursor.read_bool(), record.bin_was_absent);
          case 6: return assign(cursor.read_string(), record.initial_digest);
          case 7: return assign(cursor.read_string(), record.outside_digest);
          default: return json::read_nullable(cursor, record.allocation, read_allocation);
        }
      });
  // finish runs only after a successful read, so bytes left after the object also fail the record.
  if (read) read = cursor.finish();
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

Status check_intent_record(const IntentRecord& record) {
  if (auto s = check_operation_ref(record.intent.binding); !s) return s;
  if (!is_single_component_name(record.intent.command) || !is_single_component_name(record.intent.version)) {
    return store_error();
  }
  if (record.allocation) {
    if (auto s = check_prefix_marker(*record.allocation); !s) return s;
  }
  // Only schema version 1 is accepted.
  if (record.schema_version != 1) return store_error();
  // Example: ".tools" passes; "tools" (no dot) and ".kelvo-software" fail.
  if (!is_single_component_name(record.control) || !record.control.starts_with('.') ||
      record.control == ".kelvo-software") {
    return store_error();
  }
  if (!is_plain_relative_path(record.member)) return store_error();
  if (!is_sha256_digest(record.initial_digest) || !is_sha256_digest(record.outside_digest)) return store_error();
  return {};
}

std::string write_outcome_json(const Outcome& outcome) {
  if (const auto* installed = std::get_if<OutcomeInstalled>(&outcome)) {
    // The file count is written in decimal; kept_aside appears only when set.
    std::string out = "{\"kind\":\"installed\",\"files\":" + std::to_string(installed->files);
    if (installed->kept_aside) {
      out += ",\"kept_aside\":";
      json::write_json_string(*installed->kept_aside, out);
    }
    return out + "}";
  }
  if (const auto* removed = std::get_if<OutcomeRemoved>(&outcome)) {
    return std::string("{\"kind\":\"removed\",\"removed\":") + (removed->removed ? "true" : "false") + "}";
  }
  // Any alternative that is neither installed nor removed is written as cancelled.
  return "{\"kind\":\"cancelled\"}";
}

Result<Outcome> read_outcome(std::string_view bytes) {
  Cursor cursor(bytes);
  if (!cursor.begin_object()) return store_error();
  std::optional<std::string> kind;
  std::optional<json::Value> files;
  std::optional<json::Value> removed;
  std::optional<json::Value> kept;
  bool other = false;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return store_error();
    // An empty key result marks the end of the object; an error result fails the read.
    if (!*key) break;
    const std::string name(**key);
    if (name == "kind") {
      // A second "kind" key is rejected.
      if (kind) return store_error();
      auto text = cursor.read_string();
      if (!text) return store_error();
      kind = std::move(*text);
      continue;
    }
    // Values of other keys are read generically first, so unknown keys are consumed and only
    // flagged in other.
    auto value = cursor.read_value();
    if (!value) return store_error();
    if (name == "files" || name == "removed" || name == "kept_aside") {
      // The slot is the optional for this key; a filled slot means a duplicate key.
      std::optional<json::Value>& slot = name == "files" ? files : name == "removed" ? removed : kept;
      if (slot) return store_error();
      slot = std::move(*value);
    } else {
      other = true;
    }
  }
  if (!cursor.finish() || !kind) return store_error();
  if (*kind == "cancelled") return Outcome(OutcomeCancelled{});
  if (*kind == "installed") {
    // installed takes no unknown key and no removed, and needs an unsigned files count.
    if (other || removed || !files || !files->is_unsigned()) return store_error();
    const std::uint64_t count = files->as_unsigned();
    // The count must lie in 1..kMaxExtractedFiles; zero is refused.
    if (count < 1 || count > kMaxExtractedFiles) return store_error();
    if (!kept) return Outcome(OutcomeInstalled{count});
    // A kept-aside name must be a single path component starting with ".kept-".
    if (!kept->is_string() || !is_single_component_name(kept->as_string()) ||
        !kept->as_string().starts_with(".kept-")) {
      return store_error();
    }
    return Outcome(OutcomeInstalled{count, kept->as_string()});
  }
  if (*kind == "removed") {
    // removed takes only a boolean removed key besides kind.
    if (other || files || kept || !removed || !removed->is_bool()) return store_error();
    return Outcome(OutcomeRemoved{removed->as_bool()});
  }
  // Any other kind string is refused.
  return store_error();
}

Status check_outcome_kind(IntentKind kind, const Outcome& outcome) {
  // A cancelled outcome may follow update or remove, never install.
  if (std::holds_alternative<OutcomeCancelled>(outcome)) {
    if (kind == IntentKind::install) return store_error();
    return {};
  }
  if (const auto* installed = std::get_if<OutcomeInstalled>(&outcome)) {
    if (kind == IntentKind::remove) return store_error();
    // The file range is checked again because an Outcome need not come from read_outcome.
    if (installed->files < 1 || installed->files > kMaxExtractedFiles) return store_error();
    return {};
  }
  // The remaining alternative, removed, fits only a remove intent.
  if (kind != IntentKind::remove) return store_error();
  return {};
}

}  // namespace vss::software
