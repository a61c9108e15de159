#include <charconv>
#include <string>

#include "provider_v3/plan/plan_artifact.hpp"

namespace vss {
namespace {

constexpr std::string_view accepted_words = "`target` or `parent`";

// How a value the reader did not expect is named in its messages.
std::string describe_unexpected(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::null: return "null";
    case json::Value::Type::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Value::Type::unsigned_integer: return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case json::Value::Type::negative_integer: return "integer `" + std::to_string(value.as_negative()) + "`";
    case json::Value::Type::floating: {
      char buffer[64];
      auto end = std::to_chars(buffer, buffer + sizeof buffer, value.as_floating()).ptr;
      return "floating point `" + std::string(buffer, end) + "`";
    }
    case json::Value::Type::string: return "string \"" + value.as_string() + "\"";
    case json::Value::Type::array: return "sequence";
    case json::Value::Type::object: return "map";
  }
  return "value";
}

std::expected<BaseRoot, std::string> read_word(std::string_view word) {
  if (word == "target") return BaseRoot::target;
  if (word == "parent") return BaseRoot::parent;
  return std::unexpected("unknown variant `" + std::string(word) + "`, expected " + std::string(accepted_words));
}

}  // namespace

std::expected<BaseRoot, std::string> read_native_capture_kind(const json::Value& value) {
  if (value.is_string()) return read_word(value.as_string());
  if (value.is_object()) {
    const json::Object& object = value.as_object();
    if (object.size() != 1)
      return std::unexpected("invalid value: " + describe_unexpected(value) + ", expected map with a single key");
    const json::Member& member = object.members().front();
    auto root = read_word(member.key);
    if (!root) return root;
    if (!member.value.is_null())
      return std::unexpected("invalid type: " + describe_unexpected(member.value) + ", expected null");
    return root;
  }
  return std::unexpected("invalid type: " + describe_unexpected(value) + ", expected string or map");
}

}  // namespace vss
