// A pull reader over JSON text for the system's record parsers: they walk an
// object member by member (or a positional array element by element), read
// typed scalars, pass over values they do not list, and report every fault in
// the reader's own words with the position where reading stopped.
//
// Usage, for a record {"name": text, "size": u64} that passes over other
// members:
//
//   json::Cursor cursor(bytes);
//   std::string name;
//   std::uint64_t size = 0;
//   static constexpr json::Field fields[] = {{"name", true}, {"size", true}};
//   auto read = json::read_record(cursor, {"struct Entry", fields}, [&](std::size_t field) -> json::ReadStatus {
//     if (field == 0) {
//       auto text = cursor.read_string();
//       if (!text) return std::unexpected(text.error());
//       name = std::move(*text);
//     } else {
//       auto number = cursor.read_u64();
//       if (!number) return std::unexpected(number.error());
//       size = *number;
//     }
//     return {};
//   });
//   if (read) read = cursor.finish();
//   if (!read) return fail(read.error().display());  // "missing field `size` at line 1 column 12"
//
// The record accepts {"name":"a","size":1}, ["a",1] and {"size":1,"name":"a",
// "other":[[{}]]}; it refuses {"name":"a"} with "missing field `size`",
// {"name":"a","name":"b",...} with "duplicate field `name`" and "x" with
// "invalid type: string \"x\", expected struct Entry".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "setup_core/json/reader.hpp"
#include "setup_core/json/value.hpp"

namespace vss::json {

template <typename T>
using ReadResult = std::expected<T, ParseError>;
using ReadStatus = std::expected<void, ParseError>;

// Moves a read value into a record member, or passes the reader's error on:
// the usual body of a record reader's member switch.
template <typename T>
[[nodiscard]] ReadStatus assign(ReadResult<T> read, T& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// The kind of the next value, judged by its first byte.
enum class Token : std::uint8_t { null, boolean, number, string, array, object };

class Cursor {
 public:
  explicit Cursor(std::string_view text, ParseOptions options = {});

  // The kind of the next value, after white space; nothing is consumed.
  [[nodiscard]] ReadResult<Token> peek();

  // Typed scalars. A value of another JSON type fails with "invalid type:
  // {found}, expected {expected}"; an integer outside the width with
  // "invalid value: integer `{}`, expected {expected}".
  [[nodiscard]] ReadResult<std::string> read_string(std::string_view expected = "a string");
  [[nodiscard]] ReadResult<bool> read_bool(std::string_view expected = "a boolean");
  [[nodiscard]] ReadResult<std::uint64_t> read_u64(std::string_view expected = "u64");
  [[nodiscard]] ReadResult<std::uint32_t> read_u32(std::string_view expected = "u32");
  // Consumes a null and answers true; any other value stays in place.
  [[nodiscard]] ReadResult<bool> take_null();
  // Builds any value; its arrays and objects count towards the nesting
  // bound from the cursor's current depth on.
  [[nodiscard]] ReadResult<Value> read_value();
  // Passes over one value at any depth without recursion; only its
  // well-formedness is checked.
  [[nodiscard]] ReadStatus skip_value();

  // Opens an object (a value of another type fails as invalid type).
  [[nodiscard]] ReadStatus begin_object(std::string_view expected = "a map");
  // The next member's decoded name with its colon consumed, or none when the
  // closing brace was consumed. The view lives until the next call.
  [[nodiscard]] ReadResult<std::optional<std::string_view>> next_key();
  [[nodiscard]] ReadStatus begin_array(std::string_view expected = "a sequence");
  // True when another element follows; false when the closing bracket was
  // consumed.
  [[nodiscard]] ReadResult<bool> next_element();

  // Only white space may remain ("trailing characters").
  [[nodiscard]] ReadStatus finish();

  // "invalid type: {found}, expected {expected}" for the next value; a
  // scalar is consumed to describe it, an array or object is not.
  [[nodiscard]] ParseError invalid_type(std::string_view expected);
  // A fault that the caller found, at the position where reading stopped.
  [[nodiscard]] ParseError fail(std::string text) const;
  // A fault at the next byte after white space (or at the end).
  [[nodiscard]] ParseError fail_at_next(std::string text);

  // Open arrays and objects of begin_object/begin_array.
  [[nodiscard]] std::size_t depth() const { return open_.size(); }

 private:
  struct Frame {
    bool object = false;
    bool has_member = false;
  };

  [[nodiscard]] ReadStatus open_container(bool object);
  // Steps to the next member or element of the innermost open container:
  // true when one follows (its comma consumed), false when the container
  // was closed.
  [[nodiscard]] ReadResult<bool> next_in_container();
  [[nodiscard]] ReadResult<Value> read_scalar();
  // A null out only validates.
  [[nodiscard]] ReadStatus read_string_into(std::string* out);
  [[nodiscard]] ReadStatus read_member_name(std::string* key);
  [[nodiscard]] ReadResult<Value> read_number();
  [[nodiscard]] ReadStatus read_literal(std::string_view word);
  // Builds one value into out, or only checks it when out is null.
  [[nodiscard]] ReadStatus walk(Value* out);
  void skip_space();
  [[nodiscard]] ParseError error_at(std::size_t offset, std::string text) const;
  [[nodiscard]] ParseError error_here(std::string text) const;
  [[nodiscard]] ParseError error_byte(std::string text) const;
  [[nodiscard]] ParseError error_eof(std::string text) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  ParseOptions options_;
  std::vector<Frame> open_;
  std::string key_;
};

// Reads null into an empty optional, or the reader's value into it.
template <typename T, typename Reader>
[[nodiscard]] ReadStatus read_nullable(Cursor& cursor, std::optional<T>& out, Reader reader) {
  auto null = cursor.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  auto value = reader(cursor);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// A JSON array ("a sequence") whose every element `reader` reads.
template <typename Reader>
[[nodiscard]] auto read_list(Cursor& cursor, Reader reader)
    -> ReadResult<std::vector<typename std::invoke_result_t<Reader&, Cursor&>::value_type>> {
  std::vector<typename std::invoke_result_t<Reader&, Cursor&>::value_type> values;
  if (auto begun = cursor.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
  for (;;) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return values;
    auto value = reader(cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
}

// One listed member of a record, in declared order.
struct Field {
  std::string_view name;
  bool required = false;
};

// A record: its name in messages ("struct Manifest"), its members in
// declared order, whether members it does not list are refused ("unknown
// field") instead of passed over, the expectation of its positional form
// (empty: "{name} with {count} elements"), and whether that form must give
// every member, optional ones included, rather than stop after the last
// required one.
struct Record {
  std::string_view name;
  std::span<const Field> fields;
  bool deny_unknown = false;
  std::string_view length_text = {};
  bool positional_complete = false;
};

// A non-owning callable: the reader of one member's value.
class FieldReader {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FieldReader>)
  FieldReader(F&& f)  // NOLINT: implicit by design, like a function reference
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, std::size_t field) -> ReadStatus {
          return (*static_cast<std::remove_reference_t<F>*>(o))(field);
        }) {}
  ReadStatus operator()(std::size_t field) const { return call_(object_, field); }

 private:
  void* object_;
  ReadStatus (*call_)(void*, std::size_t);
};

// Reads one record as an object or as a positional array. read_field(i) is
// called with the cursor at the value of member i and must consume exactly
// that value. A listed member given twice is refused before its value is
// read; required members are checked at the closing brace in declared order;
// the positional form may stop early (unless positional_complete), and a
// value beyond the last member is "trailing characters".
[[nodiscard]] ReadStatus read_record(Cursor& cursor, const Record& record, FieldReader read_field);

// A unit variant written as a string or as an object with one member whose
// value is null; answers the name. expected names the type ("string or map").
[[nodiscard]] ReadResult<std::string> read_variant_name(Cursor& cursor, std::string_view expected);

// A JSON array of strings.
[[nodiscard]] ReadResult<std::vector<std::string>> read_string_list(Cursor& cursor);

// The reader's message texts, for faults that a record parser finds itself.
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);
[[nodiscard]] std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
[[nodiscard]] std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
// How a found value reads in those texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "sequence", "map", and "string "
// followed by the text in the quoted form of text/quoted.hpp.
[[nodiscard]] std::string describe_unexpected(const Value& value);

}  // namespace vss::json
