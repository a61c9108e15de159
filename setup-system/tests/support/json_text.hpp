// JSON values as the compact text a reply carries them in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "setup_core/json/value.hpp"
#include "setup_core/json/writer.hpp"

namespace vss::testing_support {

inline std::string compact(const json::Value& value) {
  std::string out;
  json::write_json_compact(value, out);
  return out;
}

// "<absent>" for a member that is not there.
inline std::string compact(const json::Value* value) { return value == nullptr ? "<absent>" : compact(*value); }

// The texts as a JSON array.
inline std::string text_array(const std::vector<std::string>& texts) {
  json::Array array;
  for (const std::string& text : texts) array.emplace_back(text);
  return compact(json::Value(std::move(array)));
}

}  // namespace vss::testing_support
