/*
 * Validates, encodes and decodes the admission record stored for a forward operation.
 * encode_admission writes the fields in a fixed order and writes target_scope as null when it is
 * absent. decode_admission reads the object back through a field table whose positions match the
 * struct members it fills. Both refuse anything longer than kMaxStoredRecordBytes. Decoding checks
 * only the JSON shape; validate_admission checks the values.
 */
#include "setup_core/forward/admission.hpp"

#include <array>

#include "forward/journal_failure.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/json/cursor.hpp"

namespace vss::forward {
namespace {

bool is_id_byte(char c) {
  // Byte ranges are compared directly, so only ASCII letters, digits, underscore and hyphen pass,
  // whatever the locale.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// Only lowercase hex: the digest is compared as text, so one spelling only.
bool is_lowercase_digest(std::string_view text) {
  constexpr std::string_view prefix = "sha256:";
  // Exactly 71 bytes: the 7-byte prefix plus 64 hex digits.
  if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A field's position here is the index read_record hands the callback: 0 to 3 are the strings held
// in texts, and 4 is target_scope.
constexpr json::Field kFields[] = {
    {"operation_id", true}, {"plan_digest", true}, {"operation", true}, {"target_precondition_digest", true},
    {"target_scope", false},
};

}  // namespace

Status validate_admission(const Admission& admission) {
  const std::string& id = admission.operation_id;
  // An id must be 1 to 128 bytes; a 129-byte id fails here before any of its bytes are checked.
  if (id.empty() || id.size() > 128) return detail::check_failure("operation id length");
  for (char c : id) {
    if (!is_id_byte(c)) return detail::check_failure("operation id byte");
  }
  if (!is_lowercase_digest(admission.plan_digest)) return detail::check_failure("plan digest form");
  if (!is_lowercase_digest(admission.target_precondition_digest)) {
    return detail::check_failure("target precondition digest form");
  }
  const std::string& op = admission.operation;
  if (op != "install" && op != "replace" && op != "remove") return detail::check_failure("operation name");
  // An absent scope passes; a present one must be user_root or project.
  if (admission.target_scope && *admission.target_scope != "user_root" && *admission.target_scope != "project") {
    return detail::check_failure("target scope");
  }
  return {};
}

Result<std::string> encode_admission(const Admission& admission) {
  std::string out = "{\"operation_id\":";
  json::write_json_string(admission.operation_id, out);
  out += ",\"plan_digest\":";
  json::write_json_string(admission.plan_digest, out);
  out += ",\"operation\":";
  json::write_json_string(admission.operation, out);
  out += ",\"target_precondition_digest\":";
  json::write_json_string(admission.target_precondition_digest, out);
  out += ",\"target_scope\":";
  if (admission.target_scope) {
    json::write_json_string(*admission.target_scope, out);
  } else {
    out += "null";
  }
  out += '}';
  // The limit is checked on the finished text, because escaping can make it longer than the raw
  // fields.
  if (out.size() > kMaxStoredRecordBytes) return detail::check_failure("admission exceeds 8 MiB");
  return out;
}

Result<Admission> decode_admission(std::string_view bytes) {
  // Checked before parsing, so an oversized record is never read.
  if (bytes.size() > kMaxStoredRecordBytes) return detail::check_failure("admission exceeds 8 MiB");
  json::Cursor cursor(bytes);
  Admission admission;
  auto token = cursor.peek();
  if (!token) return detail::check_failure("admission: " + token.error().display());
  if (*token != json::Token::object) return detail::check_failure("admission is not an object");
  std::string* const texts[] = {&admission.operation_id, &admission.plan_digest, &admission.operation,
                                &admission.target_precondition_digest};
  auto read = json::read_record(cursor, {"struct Admission", kFields, true}, [&](std::size_t field) -> json::ReadStatus {
    // Field 4 may be null, which leaves target_scope empty; any other value must be a string.
    if (field == 4) {
      auto null = cursor.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) return {};
      auto text = cursor.read_string();
      if (!text) return std::unexpected(text.error());
      admission.target_scope = std::move(*text);
      return {};
    }
    // Fields 0 to 3 are each written into the string at the same position in texts.
    return json::assign(cursor.read_string(), *texts[field]);
  });
  // finish runs only after a successful record read, and a failure from it is reported like any
  // other read failure.
  if (read) read = cursor.finish();
  if (!read) return detail::check_failure("admission: " + read.error().display());
  return admission;
}

}  // namespace vss::forward
