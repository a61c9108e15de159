/*
 * Serialises a Value tree to JSON text with no whitespace, appending to the caller's string so
 * several values can share one buffer. Scalars go to the shared number spellings or
 * write_json_string, and arrays and objects recurse, with a comma only between elements.
 */
#include "setup_core/json/writer.hpp"

#include "json/text_forms.hpp"
#include "setup_core/json/canonical.hpp"

namespace vss::json {

void write_json_compact(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::Type::null: out += "null"; return;
    case Value::Type::boolean: out += value.as_bool() ? "true" : "false"; return;
    case Value::Type::unsigned_integer:
    case Value::Type::negative_integer: detail::append_integer(value, out); return;
    case Value::Type::floating: detail::append_floating(value.as_floating(), out); return;
    case Value::Type::string: write_json_string(value.as_string(), out); return;
    case Value::Type::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_compact(item, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::object: {
      out.push_back('{');
      bool first = true;
      // Members are written in the order as_object yields them; nothing here sorts them or drops
      // duplicate keys.
      for (const Member& member : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(member.key, out);
        out.push_back(':');
        write_json_compact(member.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_compact_json(const Value& value) {
  std::string out;
  write_json_compact(value, out);
  return out;
}

}  // namespace vss::json
