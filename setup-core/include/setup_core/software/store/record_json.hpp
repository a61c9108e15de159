// The JSON pieces the software store's records write and read alike: text
// and number members, nullable members and unit variants. Each record keeps
// its own member order and names; only the bytes of each piece live here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/json/cursor.hpp"

namespace vss::software {

// One text member after the first of a record: written `,"name":"text"`.
struct TextMember {
  std::string_view name;
  const std::string& text;
};

// Appends each member in the order given; names are plain ASCII and are not
// escaped.
void write_text_members(std::initializer_list<TextMember> members, std::string& out);

// One unsigned number member after the first: written `,"name":N` in full
// decimal.
struct NumberMember {
  std::string_view name;
  std::uint64_t value;
};

// Appends each member in the order given, as write_text_members does.
void write_number_members(std::initializer_list<NumberMember> members, std::string& out);

// Appends null for an empty optional, else what write(value, out) appends.
template <typename T, typename Write>
void write_nullable_json(const std::optional<T>& value, Write&& write, std::string& out) {
  if (value) {
    write(*value, out);
  } else {
    out += "null";
  }
}

// A unit variant ("string or map") whose names are listed in the enum's
// declared order; any other name is "unknown variant".
template <typename E, std::size_t N>
[[nodiscard]] json::ReadResult<E> read_unit_variant(json::Cursor& cursor,
                                                    const std::array<std::string_view, N>& names) {
  auto name = json::read_variant_name(cursor, "string or map");
  if (!name) return std::unexpected(std::move(name.error()));
  for (std::size_t i = 0; i < N; ++i) {
    if (*name == names[i]) return static_cast<E>(i);
  }
  return std::unexpected(cursor.fail(json::unknown_variant(*name, names)));
}

}  // namespace vss::software
