/*
 * Writes a Value as canonical JSON: no whitespace, integers only, minimal string escapes, and
 * object members sorted by key in UTF-16 code-unit order rather than byte order. encode recurses
 * through arrays and objects and stops at the first error, which comes only from a floating-point
 * value. compare_utf16_order is the sort predicate, and it decodes with next_unit only around the
 * first differing byte. The insert_json_* helpers build the Objects that callers hand to this
 * encoder.
 */
#include "setup_core/json/canonical.hpp"

#include <algorithm>

#include "json/text_forms.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::json {
namespace {

// Any floating-point value anywhere in the tree fails the whole encoding with an
// integrity_mismatch error.
constexpr std::string_view integer_only =
    "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here";

// The next UTF-16 code unit of text from at on; a supplementary character
// yields its two surrogates on two calls (low_pending carries the second).
// Bytes that are not UTF-8 read as units of their own byte value.
std::uint16_t next_unit(std::string_view text, std::size_t& at, std::uint16_t& low_pending) {
  if (low_pending != 0) {
    const std::uint16_t unit = low_pending;
    low_pending = 0;
    return unit;
  }
  const text::Utf8Step step = text::decode_utf8_step(text.substr(at));
  at += step.length;
  if (!step.valid) return static_cast<unsigned char>(text[at - 1]);
  char32_t cp = step.code_point;
  if (cp < 0x10000) return static_cast<std::uint16_t>(cp);
  // Example: U+1F600 gives cp 0xF600, high unit 0xD800 + 0x3D = 0xD83D, and low unit 0xDC00 +
  // 0x200 = 0xDE00.
  cp -= 0x10000;
  low_pending = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
  return static_cast<std::uint16_t>(0xD800 + (cp >> 10));
}

// Appends to out as it goes; on error, out keeps whatever was written before the failing value.
Status encode(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::Type::null: out += "null"; return {};
    case Value::Type::boolean: out += value.as_bool() ? "true" : "false"; return {};
    case Value::Type::unsigned_integer:
    case Value::Type::negative_integer: detail::append_integer(value, out); return {};
    case Value::Type::floating: return runtime_error(RuntimeErrorKind::integrity_mismatch, std::string(integer_only));
    case Value::Type::string: write_json_string(value.as_string(), out); return {};
    case Value::Type::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto ok = encode(item, out); !ok) return ok;
      }
      out.push_back(']');
      return {};
    }
    case Value::Type::object: {
      const Object& object = value.as_object();
      // Sorts pointers to the members, so the Object itself is neither copied nor reordered.
      std::vector<const Member*> sorted;
      sorted.reserve(object.size());
      for (const Member& member : object) sorted.push_back(&member);
      std::sort(sorted.begin(), sorted.end(),
                [](const Member* a, const Member* b) { return compare_utf16_order(a->key, b->key); });
      out.push_back('{');
      bool first = true;
      for (const Member* member : sorted) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(member->key, out);
        out.push_back(':');
        if (auto ok = encode(member->value, out); !ok) return ok;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

Status encode_canonical_json(const Value& value, std::string& out) { return encode(value, out); }

// Unlike encode_canonical_json, this drops the partial text on error and returns only the error.
Result<std::string> canonical_json(const Value& value) {
  std::string out;
  if (auto ok = encode(value, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

bool compare_utf16_order(std::string_view a, std::string_view b) {
  // Byte order and UTF-16 order agree up to the first differing byte; only
  // the characters that hold it need decoding.
  const std::size_t common = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  // One key is a prefix of the other, or both are equal: the shorter sorts first, and equal keys
  // give false.
  if (common == a.size() || common == b.size()) return a.size() < b.size();
  // Back up to the start of the character that holds the difference.
  std::size_t start = common;
  while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) --start;
  std::size_t at_a = start;
  std::size_t at_b = start;
  std::uint16_t pending_a = 0;
  std::uint16_t pending_b = 0;
  // Example: U+FF61 (EF BD A1) against U+1F600 (F0 9F 98 80). Byte order puts U+FF61 first, but
  // the units compared here are 0xFF61 and 0xD83D, so U+1F600 sorts first.
  while ((at_a < a.size() || pending_a != 0) && (at_b < b.size() || pending_b != 0)) {
    const std::uint16_t unit_a = next_unit(a, at_a, pending_a);
    const std::uint16_t unit_b = next_unit(b, at_b, pending_b);
    if (unit_a != unit_b) return unit_a < unit_b;
  }
  const bool a_done = at_a == a.size() && pending_a == 0;
  const bool b_done = at_b == b.size() && pending_b == 0;
  if (a_done != b_done) return a_done;
  // Equal units from different bytes happen only for text that is not
  // UTF-8; byte order keeps the order total.
  return a < b;
}

void insert_json_number(Object& object, std::string_view key, std::uint32_t number) {
  object.insert(std::string(key), Value::unsigned_integer(number));
}

void insert_json_text(Object& object, std::string_view key, std::string_view text) {
  object.insert(std::string(key), Value(text));
}

// An absent text still adds the key, with a JSON null value.
void insert_json_optional_text(Object& object, std::string_view key, const std::optional<std::string>& text) {
  object.insert(std::string(key), text ? Value(*text) : Value());
}

// Each string becomes one string element, in the given order.
void insert_json_text_list(Object& object, std::string_view key, const std::vector<std::string>& texts) {
  Array items;
  items.reserve(texts.size());
  for (const std::string& text : texts) items.emplace_back(text);
  object.insert(std::string(key), Value(std::move(items)));
}

}  // namespace vss::json
