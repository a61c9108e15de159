// A TOML 1.0 document that can be edited at its root without disturbing the
// rest of its text: every byte that an edit does not touch is rendered back
// exactly as it was read, comments, blank lines and line endings included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vss::edit {

// Why a text is not a TOML 1.0 document, and where (1-based line, column in
// bytes) reading stopped.
struct TomlParseError {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;
};

// The decoded value of a document or of one of its items. Scalars keep a
// text: a string its decoded value, an integer its decimal form, a float its
// source digits without underscores ("inf", "-nan" ...), a boolean "true" or
// "false", a date or time its source form with 'T' and 'Z' upper case and a
// space separator read as 'T'.
struct TomlValue {
  enum class Kind : std::uint8_t {
    string, integer, floating, boolean, offset_datetime, local_datetime, local_date, local_time, array, table
  };
  Kind kind = Kind::table;
  std::string text;
  std::vector<TomlValue> elements;                        // array
  std::vector<std::pair<std::string, TomlValue>> members;  // table, in order of definition

  [[nodiscard]] const TomlValue* find(std::string_view key) const;
  friend bool operator==(const TomlValue&, const TomlValue&) = default;
};

// How a key of the root table is defined.
enum class TomlItemKind : std::uint8_t {
  absent,
  table,            // by a [key] header, [key.sub] headers or dotted keys key.x = ...
  inline_table,     // key = { ... }
  array_of_tables,  // [[key]]
  other,            // any other value, plain arrays included
};

// One root item as written in its document: the root lines that define it
// (key = ..., key.x = ...) and the sections whose header starts with it,
// each keeping its own formatting.
struct TomlItem {
  struct Piece {
    // The lines as written, each with its line break (the last may lack
    // one); a multi-line string or array is one line here.
    std::vector<std::string> lines;
    std::size_t key_offset;  // where the first key component is written in lines[0]
    std::size_t key_length;
  };
  std::vector<Piece> root_lines;
  std::vector<Piece> sections;  // header line and its body
  TomlItemKind kind = TomlItemKind::absent;
  TomlValue value;
};

namespace toml_detail {
struct Node;
class NodePool;
struct Segment;
}  // namespace toml_detail

class TomlDocument {
 public:
  TomlDocument();
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  // Reads a whole document; anything TOML 1.0 does not allow is refused.
  [[nodiscard]] static std::expected<TomlDocument, TomlParseError> parse(std::string_view text);

  // The decoded root table (kept current by the edits below).
  [[nodiscard]] TomlValue value() const;

  [[nodiscard]] TomlItemKind item_kind(std::string_view key) const;

  // Removes every piece that defines the root key: root `key = v` and
  // `key.x = v` lines and every [key], [key.*], [[key]] and [[key.*]]
  // section with its body. Comments directly above a section header stay
  // where they are. When the last section of the document goes, so does
  // one blank line right before it (the one insert() puts there), so an
  // appended section comes out as it went in. Returns whether the key was
  // there.
  bool remove(std::string_view key);

  // The root item under the key with its formatting, or none when absent.
  [[nodiscard]] std::optional<TomlItem> copy_item(std::string_view key) const;

  // Puts the item under the key (its first key component rendered as the
  // key, quoted when it needs to be). A present key keeps its place: root
  // lines replace its first root line, sections its first section, and its
  // other pieces go. A new key goes after the last root key line (before
  // the first header) for root lines, and after the last section for
  // sections, one blank line apart. Inserted lines take the document's line
  // break.
  // REQUIRES: the item defines a table (standard or inline).
  void insert(std::string_view key, const TomlItem& item);

  [[nodiscard]] std::string render() const;

 private:
  // Stores the text where it never moves and answers a view of it.
  std::string_view keep(std::string text);
  // Takes the dropped segments out for good.
  void compact();

  // The source text first, then the texts edits bring in; every segment
  // views them, so a segment is a few words, never a copy of its line.
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<toml_detail::Segment> segments_;
  std::unique_ptr<toml_detail::NodePool> nodes_;  // owns every node, the root's included
  toml_detail::Node* root_ = nullptr;
  // The places of each root key's lines and headers, built by the first
  // removal and dropped whenever the segments move.
  std::unique_ptr<std::unordered_map<std::string_view, std::vector<std::size_t>>> places_;
  std::string line_break_ = "\n";
  bool byte_order_mark_ = false;  // rendered before the first segment
};

// The key as written in a document: bare when it can be, else a basic
// string with escapes.
[[nodiscard]] std::string render_toml_key(std::string_view key);

}  // namespace vss::edit
