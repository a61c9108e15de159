// JSON and JSON with comments, read so that the members of the top-level
// object can be removed, replaced and appended while every other byte of
// the text (comments, blank lines, indentation) stays as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vss::edit {

// What a text may hold beyond strict JSON, and the bounds of what it may
// hold. Loose names, single quotes, hexadecimal numbers and a leading '+'
// are never read.
struct JsoncOptions {
  bool comments = false;         // "//" to the end of the line and "/* */"
  bool trailing_commas = false;  // one comma after the last element or member
  // The top-level value has depth 0; a value deeper than this is refused.
  std::size_t depth_limit = 128;
  // Every value counts: scalars, arrays, objects, elements, member values.
  std::size_t value_limit = 20000;
};

// The options a host file's name asks for: comments and trailing commas for
// "jsonc", neither for anything else.
[[nodiscard]] JsoncOptions jsonc_options_for_extension(std::string_view extension);

struct JsoncParseError {
  std::string text;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes
};

// A value as it is inserted: numbers keep their source text, strings hold
// their decoded value; comments and layout are not part of it.
struct JsonInputValue {
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string text;  // boolean "true"/"false", number source text, string value
  std::vector<JsonInputValue> elements;
  std::vector<std::pair<std::string, JsonInputValue>> members;  // source order

  [[nodiscard]] const JsonInputValue* find(std::string_view name) const;
  friend bool operator==(const JsonInputValue&, const JsonInputValue&) = default;
};

// Reads exactly one value with white space (and comments, when allowed)
// around it, after a byte order mark when the text opens with one; a member
// name given twice in any object is refused.
[[nodiscard]] std::expected<JsonInputValue, JsoncParseError> parse_json_input(std::string_view text,
                                                                              const JsoncOptions& options);

class JsoncDocument {
 public:
  // Reads a text whose top-level value is an object, under the same rules
  // as parse_json_input. A byte order mark stays the first bytes of every
  // rendering.
  [[nodiscard]] static std::expected<JsoncDocument, JsoncParseError> parse(std::string_view text,
                                                                           const JsoncOptions& options);

  [[nodiscard]] bool has_member(std::string_view name) const;

  // Takes the member out with the comma that joined it to its neighbours and
  // the comment on the rest of its line; the other members keep their text.
  // Returns whether it was there.
  bool remove_member(std::string_view name);

  // Replaces the member's value; its name, place and the comments around it
  // stay. Returns whether it was there.
  bool replace_value(std::string_view name, const JsonInputValue& value);

  // Appends a member after the last one (a comma goes before any comment
  // that ends the last member's line). REQUIRES: no member of that name.
  void append_member(std::string_view name, const JsonInputValue& value);

  [[nodiscard]] std::string render() const;

 private:
  // One member and the text that belongs to it: what leads up to its name,
  // the name through the value, the text up to its comma, and the rest of
  // its line after the comma (or after the value, for the last member).
  // The parts view the document's texts.
  struct Member {
    std::string name;
    std::string_view lead;
    std::string_view name_part;  // the name, colon and the text around it
    std::string_view value;
    std::string_view trail;
    bool comma = false;
    std::string_view line_rest;
  };

  [[nodiscard]] std::size_t position(std::string_view name) const;
  // Multi-line values are indented one step past `indent`.
  [[nodiscard]] std::string render_value(const JsonInputValue& value, std::string_view indent, bool multi_line) const;
  // Stores the text where it never moves and answers a view of it.
  std::string_view keep(std::string text);
  // The two texts one after the other, stored when neither is empty.
  std::string_view join(std::string_view a, std::string_view b);

  // The source text and every text an edit brought in; never changed once
  // stored, so copies of a document share them.
  std::vector<std::shared_ptr<const std::string>> texts_;
  std::string_view before_;    // up to and including '{'
  std::string_view open_gap_;  // the rest of the line of '{'
  std::vector<Member> members_;
  std::string_view end_gap_;  // after the last member's line, before '}'
  std::string_view after_;    // from '}' to the end
  std::string line_break_ = "\n";
  std::string_view line_break_text_ = "\n";  // the same, as a part
};

}  // namespace vss::edit
