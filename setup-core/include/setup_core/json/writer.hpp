// Compact JSON writing in insertion order (not canonical).
#pragma once

#include <string>

#include "setup_core/json/value.hpp"

namespace vss::json {

// Appends the value with no white space, members in insertion order, strings
// escaped as write_json_string does, floating-point numbers in their shortest
// form that reads back to the same value.
void write_json_compact(const Value& value, std::string& out);
[[nodiscard]] std::string to_compact_json(const Value& value);

}  // namespace vss::json
