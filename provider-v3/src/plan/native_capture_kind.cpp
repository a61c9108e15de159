#include <array>
#include <string>
#include <vector>

#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/json/cursor.hpp"

namespace vss {
namespace {

constexpr std::array<std::string_view, 2> base_root_words{"target", "parent"};

std::expected<BaseRoot, std::string> read_word(std::string_view word) {
  if (word == base_root_words[0]) return BaseRoot::target;
  if (word == base_root_words[1]) return BaseRoot::parent;
  return std::unexpected(json::unknown_variant(word, base_root_words));
}

}  // namespace

// The same rule and the same texts as the record reader's unit variants, read
// from a value instead of from text.
std::expected<BaseRoot, std::string> read_native_capture_kind(const json::Value& value) {
  if (value.is_string()) return read_word(value.as_string());
  if (!value.is_object())
    return std::unexpected(json::invalid_type(json::describe_unexpected(value), "string or map"));
  // Checked in the record reader's order: a first member, its null value,
  // no second member, then the word.
  const std::vector<json::Member>& members = value.as_object().members();
  if (members.empty()) return std::unexpected(json::invalid_value("map", "map with a single key"));
  if (!members[0].value.is_null())
    return std::unexpected(json::invalid_type(json::describe_unexpected(members[0].value), "unit"));
  if (members.size() > 1) return std::unexpected(json::invalid_value("map", "map with a single key"));
  return read_word(members[0].key);
}

}  // namespace vss
