// Number spellings shared by the JSON writer and the reader's messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "setup_core/json/value.hpp"

namespace vss::json::detail {

// Appends an integer in full decimal, "-" before a negative one.
// REQUIRES: value.is_integer().
void append_integer(const Value& value, std::string& out);

// Appends the shortest decimal text that reads back to the same double, in
// the writer's form: always recognisable as floating point ("1.0", "1e+30"),
// and "null" for a value that JSON cannot spell (infinities, NaN).
void append_floating(double value, std::string& out);

// Appends a double as a message shows it: plain decimal without exponent,
// shortest digits, with ".0" when it would otherwise read as an integer.
void append_floating_plain(double value, std::string& out);

}  // namespace vss::json::detail
