// Canonical JSON: the byte form of every digested value and of the record
// files whose bytes are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::json {

// Appends the canonical JSON of value to out. Fails with integrity_mismatch
// when a floating-point number occurs anywhere; out then holds a partial
// prefix and the caller discards it.
[[nodiscard]] Status encode_canonical_json(const Value& value, std::string& out);
[[nodiscard]] Result<std::string> canonical_json(const Value& value);

// Appends one JSON string with the fixed escape set.
void write_json_string(std::string_view text, std::string& out);

// True when a sorts strictly before b by UTF-16 code units.
[[nodiscard]] bool compare_utf16_order(std::string_view a, std::string_view b);

// Member insertion for record writers; each replaces a member of the same name.
void insert_json_number(Object& object, std::string_view key, std::uint32_t number);
void insert_json_text(Object& object, std::string_view key, std::string_view text);
void insert_json_optional_text(Object& object, std::string_view key, const std::optional<std::string>& text);
void insert_json_text_list(Object& object, std::string_view key, const std::vector<std::string>& texts);

}  // namespace vss::json
