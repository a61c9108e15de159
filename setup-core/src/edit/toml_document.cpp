#include "setup_core/edit/toml_document.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <unordered_map>

#include "setup_core/text/utf8.hpp"
#include "edit/plain_run.hpp"

namespace vss::edit {

namespace toml_detail {

// How a table or array came to exist decides what may still extend it.
enum class Origin : std::uint8_t {
  value,            // a scalar, or an array written as a value
  implicit,         // a table named only as a prefix of a header
  header,           // a table defined by its own [header] or [[header]]
  dotted,           // a table made by a dotted key
  inline_table,     // closed for good once written
  array_of_tables,
};

// Heterogeneous lookup: a key is found by its view, without a copy.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

struct Node {
  TomlValue::Kind kind = TomlValue::Kind::table;
  Origin origin = Origin::value;
  std::string text;
  // Children live in the document's NodePool.
  std::vector<Node*> elements;
  std::vector<std::pair<std::string, Node*>> members;
  // The members by name, kept only for tables past a few dozen members;
  // small tables are searched in order. It points at the nodes, not at
  // their places, so that taking one member out leaves the rest valid.
  std::unique_ptr<std::unordered_map<std::string, Node*, KeyHash, KeyEqual>> index;

  static constexpr std::size_t index_threshold = 32;

  Node* find(std::string_view key) {
    if (index) {
      const auto it = index->find(key);
      return it == index->end() ? nullptr : it->second;
    }
    for (auto& [name, member] : members)
      if (name == key) return member;
    return nullptr;
  }
  // REQUIRES: no member of that name.
  Node* add(std::string key, Node* node) { return insert_at(members.size(), std::move(key), node); }
  // REQUIRES: no member of that name; at <= members.size().
  Node* insert_at(std::size_t at, std::string key, Node* node) {
    if (index) index->emplace(key, node);
    members.emplace(members.begin() + static_cast<std::ptrdiff_t>(at), std::move(key), node);
    if (!index && members.size() >= index_threshold) {
      index = std::make_unique<std::unordered_map<std::string, Node*, KeyHash, KeyEqual>>();
      index->reserve(members.size() * 2);
      for (const auto& [name, member] : members) index->emplace(name, member);
    }
    return node;
  }
  void erase(std::string_view key) {
    const Node* target = find(key);
    if (target == nullptr) return;
    if (index) index->erase(index->find(key));
    for (std::size_t at = 0; at < members.size(); ++at)
      if (members[at].second == target) {
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
        return;
      }
  }
};

// Every node of a document, allocated in growing chunks and freed with the
// document: a document of a hundred thousand values costs a few dozen
// allocations for its nodes, not one each.
class NodePool {
 public:
  Node* make(TomlValue::Kind kind, Origin origin, std::string text = {}) {
    if (used_ == chunk_size_) {
      chunk_size_ = std::min<std::size_t>(chunk_size_ * 2, 4096);
      chunks_.push_back(std::make_unique<Node[]>(chunk_size_));
      used_ = 0;
    }
    Node* node = &chunks_.back()[used_++];
    node->kind = kind;
    node->origin = origin;
    node->text = std::move(text);
    return node;
  }

 private:
  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::size_t chunk_size_ = 8;
  std::size_t used_ = 8;
};

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Segment {
  // A marker holds a place during an edit and never reaches the text.
  enum class Kind : std::uint8_t { trivia, keyval, header, root_marker, section_marker };
  Kind kind = Kind::trivia;
  bool root_section = false;  // a key line before the first header
  bool blank = false;         // a trivia line holding only white space
  bool dropped = false;       // taken out by a removal; gone at the next compaction
  std::size_t key_offset = 0;
  std::size_t key_length = 0;
  // Both view the document's own texts, which never move.
  std::string_view first_key;
  std::string_view text;
};

// The places of the root key lines and headers under each first key.
using KeyPlaces = std::unordered_map<std::string_view, std::vector<std::size_t>>;

}  // namespace toml_detail

namespace {

using toml_detail::Node;
using toml_detail::NodePool;
using toml_detail::Origin;
using toml_detail::Segment;
using toml_detail::kByteOrderMark;
using Kind = TomlValue::Kind;

// Arrays and inline tables deeper than this are refused so that reading,
// copying and destroying a value stay off deep stacks.
constexpr std::size_t depth_limit = 128;

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Control characters that TOML allows nowhere outside line breaks and tab.
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

struct Key {
  std::vector<std::string> parts;
  std::size_t first_offset = 0;
  std::size_t first_length = 0;
};

class Parser {
 public:
  // Keys written quoted are kept decoded in `texts`; everything else the
  // segments hold views `s`.
  Parser(std::string_view s, std::vector<std::unique_ptr<std::string>>& texts, NodePool& pool)
      : s_(s), texts_(&texts), pool_(&pool) {}

  std::expected<void, TomlParseError> run(std::vector<Segment>& segments, Node& root) {
    if (!text::is_valid_utf8(s_)) {
      // Point at the first byte that does not decode.
      std::size_t at = 0;
      while (at < s_.size()) {
        const auto step = text::decode_utf8_step(s_.substr(at));
        if (!step.valid) break;
        at += step.length;
      }
      p_ = at;
      return fail_value("invalid UTF-8");
    }
    // A byte order mark belongs to no line: the document keeps it in front
    // of everything, so that no edit puts a line before it or takes it away.
    if (s_.starts_with(kByteOrderMark)) p_ = kByteOrderMark.size();
    segments.reserve(static_cast<std::size_t>(std::count(s_.begin(), s_.end(), '\n')) + 1);
    Node* current = &root;
    bool in_root = true;
    // One key reused line after line keeps its parts' storage.
    Key key;
    while (p_ < s_.size()) {
      const std::size_t start = p_;
      Segment segment;
      skip_ws();
      if (at_end() || peek() == '#' || peek() == '\n' || peek() == '\r') {
        segment.blank = at_end() || peek() != '#';
      } else if (peek() == '[') {
        key.parts.clear();
        Node* table = nullptr;
        if (!parse_header(root, key, table)) return fail_value();
        current = table;
        in_root = false;
        segment.kind = Segment::Kind::header;
        segment.first_key = keep_first_key(key);
        segment.key_offset = key.first_offset - start;
        segment.key_length = key.first_length;
      } else {
        key.parts.clear();
        if (!parse_keyval(*current, key, 0)) return fail_value();
        segment.kind = Segment::Kind::keyval;
        segment.root_section = in_root;
        segment.first_key = keep_first_key(key);
        segment.key_offset = key.first_offset - start;
        segment.key_length = key.first_length;
      }
      if (!end_of_line()) return fail_value();
      segment.text = s_.substr(start, p_ - start);
      segments.push_back(segment);
    }
    return {};
  }

 private:
  std::string_view keep_first_key(const Key& key) {
    const std::string_view written = s_.substr(key.first_offset, key.first_length);
    if (written == key.parts.front()) return written;
    texts_->push_back(std::make_unique<std::string>(key.parts.front()));
    return *texts_->back();
  }

  [[nodiscard]] bool at_end() const { return p_ >= s_.size(); }
  [[nodiscard]] char peek(std::size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++p_;
  }

  bool fail(std::string_view text) {
    if (error_.empty()) error_ = std::string(text);
    return false;
  }
  std::unexpected<TomlParseError> fail_value(std::string_view text = {}) {
    if (!text.empty() && error_.empty()) error_ = std::string(text);
    TomlParseError error{error_, 1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < p_ && i < s_.size(); ++i)
      if (s_[i] == '\n') {
        ++error.line;
        line_start = i + 1;
      }
    error.column = std::min(p_, s_.size()) - line_start + 1;
    return std::unexpected(std::move(error));
  }

  // A line break: LF or CRLF; a lone CR is refused.
  bool newline() {
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }

  bool comment() {
    ++p_;  // '#'
    while (!at_end() && peek() != '\n') {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '\r' && peek(1) == '\n') return true;
      if (is_forbidden_control(c)) return fail("control character in comment");
      ++p_;
    }
    return true;
  }

  // White space, an optional comment, then a line break or the end.
  bool end_of_line() {
    skip_ws();
    if (peek() == '#' && !comment()) return false;
    if (at_end() || newline()) return true;
    return fail("expected the end of the line");
  }

  // White space, comments and line breaks inside an array.
  bool skip_array_trivia() {
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        if (!comment()) return false;
      } else if (!newline()) {
        return true;
      }
    }
  }

  bool parse_simple_key(std::string& out) {
    const char c = peek();
    if (c == '"') {
      if (peek(1) == '"' && peek(2) == '"') return fail("multi-line string as a key");
      return basic_string(out);
    }
    if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') return fail("multi-line string as a key");
      return literal_string(out);
    }
    const std::size_t start = p_;
    while (!at_end() && is_bare_key_char(peek())) ++p_;
    if (p_ == start) return fail("expected a key");
    out.assign(s_.substr(start, p_ - start));
    return true;
  }

  bool parse_key(Key& key) {
    for (;;) {
      skip_ws();
      const std::size_t start = p_;
      std::string part;
      if (!parse_simple_key(part)) return false;
      if (key.parts.empty()) {
        key.first_offset = start;
        key.first_length = p_ - start;
      }
      key.parts.push_back(std::move(part));
      skip_ws();
      if (peek() != '.') return true;
      ++p_;
    }
  }

  // A header names a table below the root: walk to it, making the tables it
  // passes through, and define it (or append an element to an array of
  // tables).
  bool parse_header(Node& root, Key& key, Node*& table) {
    const bool array = peek(1) == '[';
    p_ += array ? 2 : 1;
    if (!parse_key(key)) return false;
    if (array) {
      if (peek() != ']' || peek(1) != ']') return fail("expected ']]'");
      p_ += 2;
    } else {
      if (peek() != ']') return fail("expected ']'");
      ++p_;
    }
    Node* at = &root;
    for (std::size_t i = 0; i + 1 < key.parts.size(); ++i) {
      Node* next = at->find(key.parts[i]);
      if (next == nullptr) {
        next = at->add(key.parts[i], pool_->make(Kind::table, Origin::implicit));
      } else if (next->kind == Kind::array && next->origin == Origin::array_of_tables) {
        next = next->elements.back();
      } else if (next->kind != Kind::table || next->origin == Origin::inline_table) {
        return fail("key is not a table");
      }
      at = next;
    }
    const std::string& last = key.parts.back();
    Node* existing = at->find(last);
    if (array) {
      if (existing == nullptr) existing = at->add(last, pool_->make(Kind::array, Origin::array_of_tables));
      else if (existing->kind != Kind::array || existing->origin != Origin::array_of_tables)
        return fail("key is not an array of tables");
      existing->elements.push_back(pool_->make(Kind::table, Origin::header));
      table = existing->elements.back();
      return true;
    }
    if (existing == nullptr) {
      table = at->add(last, pool_->make(Kind::table, Origin::header));
      return true;
    }
    if (existing->kind != Kind::table || existing->origin != Origin::implicit) return fail("table defined twice");
    existing->origin = Origin::header;
    table = existing;
    return true;
  }

  // key = value into the table; dotted keys make or extend tables that
  // dotted keys made.
  bool parse_keyval(Node& table, Key& key, std::size_t depth) {
    if (!parse_key(key)) return false;
    if (peek() != '=') return fail("expected '='");
    ++p_;
    skip_ws();
    Node* at = &table;
    for (std::size_t i = 0; i + 1 < key.parts.size(); ++i) {
      Node* next = at->find(key.parts[i]);
      if (next == nullptr) {
        next = at->add(key.parts[i], pool_->make(Kind::table, Origin::dotted));
      } else if (next->kind != Kind::table || (next->origin != Origin::dotted && next->origin != Origin::implicit)) {
        return fail("dotted key extends a closed table or a value");
      }
      at = next;
    }
    if (at->find(key.parts.back()) != nullptr) return fail("duplicate key");
    auto value = parse_value(depth);
    if (!value) return false;
    at->add(key.parts.back(), std::move(value));
    return true;
  }

  Node* parse_value(std::size_t depth) {
    const char c = peek();
    std::string out;
    if (c == '"') {
      const bool ok = (peek(1) == '"' && peek(2) == '"') ? multiline_basic_string(out) : basic_string(out);
      return ok ? pool_->make(Kind::string, Origin::value, std::move(out)) : nullptr;
    }
    if (c == '\'') {
      const bool ok = (peek(1) == '\'' && peek(2) == '\'') ? multiline_literal_string(out) : literal_string(out);
      return ok ? pool_->make(Kind::string, Origin::value, std::move(out)) : nullptr;
    }
    if (c == '[' || c == '{') {
      if (depth + 1 > depth_limit) {
        fail("values nest too deeply");
        return nullptr;
      }
      return c == '[' ? array(depth + 1) : inline_table(depth + 1);
    }
    if (s_.substr(p_).starts_with("true") && !continues_word(p_ + 4)) {
      p_ += 4;
      return pool_->make(Kind::boolean, Origin::value, "true");
    }
    if (s_.substr(p_).starts_with("false") && !continues_word(p_ + 5)) {
      p_ += 5;
      return pool_->make(Kind::boolean, Origin::value, "false");
    }
    return number_or_datetime();
  }

  [[nodiscard]] bool continues_word(std::size_t at) const {
    return at < s_.size() && (is_bare_key_char(s_[at]) || s_[at] == '.' || s_[at] == ':' || s_[at] == '+');
  }

  Node* array(std::size_t depth) {
    ++p_;
    auto node = pool_->make(Kind::array, Origin::value);
    for (;;) {
      if (!skip_array_trivia()) return nullptr;
      if (peek() == ']') break;
      auto element = parse_value(depth);
      if (!element) return nullptr;
      node->elements.push_back(std::move(element));
      if (!skip_array_trivia()) return nullptr;
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() != ']') {
        fail("expected ',' or ']' in an array");
        return nullptr;
      }
      break;
    }
    ++p_;
    return node;
  }

  static void close_inline(Node& node) {
    if (node.kind == Kind::table) node.origin = Origin::inline_table;
    for (auto& [name, member] : node.members) close_inline(*member);
  }

  Node* inline_table(std::size_t depth) {
    ++p_;
    auto node = pool_->make(Kind::table, Origin::dotted);
    skip_ws();
    if (peek() == '}') {
      ++p_;
      close_inline(*node);
      return node;
    }
    for (;;) {
      Key key;
      if (!parse_keyval(*node, key, depth)) return nullptr;
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() != '}') {
        fail("expected ',' or '}' in an inline table");
        return nullptr;
      }
      ++p_;
      break;
    }
    close_inline(*node);
    return node;
  }

  bool escape(std::string& out) {
    ++p_;  // backslash
    const char c = peek();
    ++p_;
    switch (c) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        if (p_ + digits > s_.size()) return fail("short unicode escape");
        std::uint32_t code = 0;
        const auto [end, ec] = std::from_chars(s_.data() + p_, s_.data() + p_ + digits, code, 16);
        if (ec != std::errc() || end != s_.data() + p_ + digits) return fail("bad unicode escape");
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return fail("escape is not a scalar value");
        p_ += digits;
        text::append_utf8(out, static_cast<char32_t>(code));
        return true;
      }
      default:
        --p_;
        return fail("invalid escape");
    }
  }

  // Copies the run of content up to the next byte that needs a look: the
  // quote, a backslash, a control character (tab and line breaks included).
  void plain_run(char quote, std::string& out) {
    const std::size_t start = p_;
    p_ = plain_run_end(s_, p_, quote, true);
    out.append(s_.data() + start, p_ - start);
  }

  // Copies one character of string content; the document is valid UTF-8,
  // so only control characters need a look.
  bool content_char(std::string& out) {
    const auto c = static_cast<unsigned char>(peek());
    if (is_forbidden_control(c)) return fail("control character in string");
    out += static_cast<char>(c);
    ++p_;
    return true;
  }

  bool basic_string(std::string& out) {
    ++p_;
    for (;;) {
      plain_run('"', out);
      if (at_end()) return fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (!content_char(out)) {
        return false;
      }
    }
  }

  bool literal_string(std::string& out) {
    ++p_;
    for (;;) {
      plain_run('\'', out);
      if (at_end()) return fail("unterminated string");
      if (peek() == '\'') {
        ++p_;
        return true;
      }
      if (!content_char(out)) return false;
    }
  }

  // The closing delimiter may carry one or two more quotes that belong to
  // the content; more than five in a row is an error.
  bool close_multiline(char quote, std::string& out, bool& closed) {
    std::size_t count = 0;
    while (peek(count) == quote) ++count;
    if (count < 3) {
      out.append(count, quote);
      p_ += count;
      closed = false;
      return true;
    }
    if (count > 5) return fail("too many quotes");
    out.append(count - 3, quote);
    p_ += count;
    closed = true;
    return true;
  }

  bool multiline_basic_string(std::string& out) {
    p_ += 3;
    newline();
    for (;;) {
      plain_run('"', out);
      if (at_end()) return fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        bool closed = false;
        if (!close_multiline('"', out, closed)) return false;
        if (closed) return true;
      } else if (c == '\\') {
        // A backslash ending a line takes the white space and line breaks
        // after it.
        std::size_t q = p_ + 1;
        while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
        if (q < s_.size() && (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
          p_ = q;
          for (;;) {
            skip_ws();
            if (!newline()) break;
          }
        } else if (!escape(out)) {
          return false;
        }
      } else if (c == '\n' || c == '\r') {
        if (!newline()) return fail("lone carriage return");
        out += '\n';
      } else if (!content_char(out)) {
        return false;
      }
    }
  }

  bool multiline_literal_string(std::string& out) {
    p_ += 3;
    newline();
    for (;;) {
      plain_run('\'', out);
      if (at_end()) return fail("unterminated string");
      const char c = peek();
      if (c == '\'') {
        bool closed = false;
        if (!close_multiline('\'', out, closed)) return false;
        if (closed) return true;
      } else if (c == '\n' || c == '\r') {
        if (!newline()) return fail("lone carriage return");
        out += '\n';
      } else if (!content_char(out)) {
        return false;
      }
    }
  }

  Node* number_or_datetime() {
    const std::size_t start = p_;
    auto token_char = [](char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; };
    while (!at_end() && token_char(peek())) ++p_;
    // A date may be followed by a space and a time.
    if (p_ - start == 10 && is_date(s_.substr(start, 10)) && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      ++p_;
      while (!at_end() && token_char(peek())) ++p_;
    }
    const std::string_view token = s_.substr(start, p_ - start);
    if (token.empty()) {
      fail("expected a value");
      return nullptr;
    }
    Node* node;
    if (token.size() >= 10 && is_date(token.substr(0, 10))) node = datetime(token);
    else if (token.size() >= 3 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':') node = local_time(token);
    else node = number(token);
    if (!node) {
      p_ = start;
      fail("invalid value");
    }
    return node;
  }

  static bool all_digits(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), is_digit);
  }
  static int two(std::string_view t, std::size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); }

  static bool is_date(std::string_view t) {
    return t.size() == 10 && all_digits(t.substr(0, 4)) && t[4] == '-' && all_digits(t.substr(5, 2)) && t[7] == '-' &&
           all_digits(t.substr(8, 2));
  }
  static bool valid_date(std::string_view t) {
    const int year = std::stoi(std::string(t.substr(0, 4)));
    const int month = two(t, 5);
    const int day = two(t, 8);
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
  }
  // HH:MM:SS with an optional fraction; returns the length used, 0 if bad.
  static std::size_t time_part(std::string_view t) {
    if (t.size() < 8 || !all_digits(t.substr(0, 2)) || t[2] != ':' || !all_digits(t.substr(3, 2)) || t[5] != ':' ||
        !all_digits(t.substr(6, 2)))
      return 0;
    if (two(t, 0) > 23 || two(t, 3) > 59 || two(t, 6) > 60) return 0;
    std::size_t used = 8;
    if (used < t.size() && t[used] == '.') {
      ++used;
      const std::size_t digits = used;
      while (used < t.size() && is_digit(t[used])) ++used;
      if (used == digits) return 0;
    }
    return used;
  }

  Node* local_time(std::string_view t) {
    if (time_part(t) != t.size()) return nullptr;
    return pool_->make(Kind::local_time, Origin::value, std::string(t));
  }

  Node* datetime(std::string_view t) {
    if (!valid_date(t.substr(0, 10))) return nullptr;
    if (t.size() == 10) return pool_->make(Kind::local_date, Origin::value, std::string(t));
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return nullptr;
    std::string text(t);
    text[10] = 'T';
    const std::size_t used = time_part(t.substr(11));
    if (used == 0) return nullptr;
    std::string_view offset = t.substr(11 + used);
    if (offset.empty()) return pool_->make(Kind::local_datetime, Origin::value, std::move(text));
    if (offset == "Z" || offset == "z") {
      text.back() = 'Z';
      return pool_->make(Kind::offset_datetime, Origin::value, std::move(text));
    }
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !all_digits(offset.substr(1, 2)) ||
        offset[3] != ':' || !all_digits(offset.substr(4, 2)) || two(offset, 1) > 23 || two(offset, 4) > 59)
      return nullptr;
    return pool_->make(Kind::offset_datetime, Origin::value, std::move(text));
  }

  // Digits of a base with single underscores between them; appends the
  // digits without underscores.
  static bool digit_run(std::string_view t, int base, std::string& out) {
    if (t.empty()) return false;
    bool previous_digit = false;
    for (const char c : t) {
      if (c == '_') {
        if (!previous_digit) return false;
        previous_digit = false;
        continue;
      }
      const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                 : (c >= '0' && c < static_cast<char>('0' + base));
      if (!ok) return false;
      out += c;
      previous_digit = true;
    }
    return previous_digit;
  }

  Node* number(std::string_view t) {
    std::string_view body = t;
    const bool sign = !body.empty() && (body[0] == '+' || body[0] == '-');
    if (sign) body.remove_prefix(1);
    if (body == "inf" || body == "nan") return pool_->make(Kind::floating, Origin::value, std::string(t));
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (sign) return nullptr;
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string digits;
      if (!digit_run(body.substr(2), base, digits)) return nullptr;
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
      if (ec != std::errc() || end != digits.data() + digits.size()) return nullptr;
      return pool_->make(Kind::integer, Origin::value, std::to_string(value));
    }
    // Decimal: integer part, then an optional fraction and exponent.
    const std::size_t int_end = std::min(body.find_first_of(".eE"), body.size());
    std::string digits;
    if (sign && t[0] == '-') digits += '-';
    const std::string_view int_part = body.substr(0, int_end);
    if (!digit_run(int_part, 10, digits)) return nullptr;
    if (int_part.size() > 1 && int_part[0] == '0') return nullptr;
    std::string_view rest = body.substr(int_end);
    if (rest.empty()) {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || end != digits.data() + digits.size()) return nullptr;
      return pool_->make(Kind::integer, Origin::value, std::to_string(value));
    }
    if (rest[0] == '.') {
      const std::size_t frac_end = std::min(rest.find_first_of("eE"), rest.size());
      digits += '.';
      if (!digit_run(rest.substr(1, frac_end - 1), 10, digits)) return nullptr;
      rest.remove_prefix(frac_end);
    }
    if (!rest.empty()) {
      digits += 'e';
      rest.remove_prefix(1);
      if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        digits += rest[0];
        rest.remove_prefix(1);
      }
      if (!digit_run(rest, 10, digits)) return nullptr;
    }
    return pool_->make(Kind::floating, Origin::value, std::move(digits));
  }

  std::string_view s_;
  std::vector<std::unique_ptr<std::string>>* texts_;
  NodePool* pool_;
  std::size_t p_ = 0;
  std::string error_;
};

TomlValue to_value(const Node& node) {
  TomlValue value;
  value.kind = node.kind;
  value.text = node.text;
  value.elements.reserve(node.elements.size());
  for (const auto& element : node.elements) value.elements.push_back(to_value(*element));
  value.members.reserve(node.members.size());
  for (const auto& [name, member] : node.members) value.members.emplace_back(name, to_value(*member));
  return value;
}

Node* to_node(NodePool& pool, const TomlValue& value, Origin table_origin) {
  Node* node = pool.make(value.kind, value.kind == Kind::table ? table_origin : Origin::value, value.text);
  for (const auto& element : value.elements) node->elements.push_back(to_node(pool, element, Origin::header));
  for (const auto& [name, member] : value.members) node->add(name, to_node(pool, member, table_origin));
  return node;
}

bool ends_with_line_break(std::string_view text) { return text.ends_with('\n'); }

// The text with its final line break (added when missing) in the given form.
std::string with_line_break(std::string_view text, std::string_view line_break) {
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + line_break.size());
  out += text;
  out += line_break;
  return out;
}

bool is_comment_line(const Segment& segment) { return segment.kind == Segment::Kind::trivia && !segment.blank; }
bool is_root_line(const Segment& segment) { return segment.kind == Segment::Kind::keyval && segment.root_section; }

// The end of the section whose header is at `header`: the next header, less
// the comment lines directly above that header (they describe it). Dropped
// segments count as gone.
std::size_t section_end(const std::vector<Segment>& segments, std::size_t header) {
  std::size_t next = header + 1;
  while (next < segments.size() && (segments[next].dropped || segments[next].kind != Segment::Kind::header)) ++next;
  if (next == segments.size()) return next;
  std::size_t end = next;
  for (std::size_t probe = next; probe > header + 1; --probe) {
    const Segment& above = segments[probe - 1];
    if (above.dropped) continue;
    if (!is_comment_line(above)) break;
    end = probe - 1;
  }
  return end;
}

// Drops the pieces that define a root key, given the places of its root
// lines and headers: each root line, and each section with its body.
// Returns whether a dropped section ran to the end of the document.
bool drop_pieces(std::vector<Segment>& segments, const std::vector<std::size_t>& places) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(places.size());
  bool took_the_end = false;
  for (const std::size_t at : places) {
    if (is_root_line(segments[at])) {
      ranges.emplace_back(at, at + 1);
    } else if (segments[at].kind == Segment::Kind::header) {
      ranges.emplace_back(at, section_end(segments, at));
      took_the_end = took_the_end || ranges.back().second == segments.size();
    }
  }
  // Every range is found before any is dropped: a section's end is read
  // from the document as it stood.
  for (const auto& [begin, end] : ranges)
    for (std::size_t at = begin; at < end; ++at) segments[at].dropped = true;
  return took_the_end;
}

// After the last section went: drops the one blank line that parted it from
// what came before, the line that insert() puts before a section it
// appends, so that taking an appended section out gives the text back.
void drop_final_separator(std::vector<Segment>& segments) {
  for (std::size_t at = segments.size(); at > 0; --at) {
    Segment& segment = segments[at - 1];
    if (segment.dropped) continue;
    if (segment.kind == Segment::Kind::trivia && segment.blank) segment.dropped = true;
    return;
  }
}

// The last segment that reaches the text, if any.
std::optional<std::size_t> last_live(const std::vector<Segment>& segments) {
  for (std::size_t at = segments.size(); at > 0; --at) {
    const Segment& segment = segments[at - 1];
    if (!segment.dropped && !segment.text.empty()) return at - 1;
  }
  return std::nullopt;
}

// Whether a text that is not empty ends without a line break. An edit keeps
// that as it found it, so that taking out what an edit put at the end gives
// the text back.
bool ends_open(const std::vector<Segment>& segments) {
  const std::optional<std::size_t> last = last_live(segments);
  return last && !ends_with_line_break(segments[*last].text);
}

// Takes the final line break off the text; keep stores the shortened line.
template <typename Keep>
void open_the_end(std::vector<Segment>& segments, Keep&& keep) {
  const std::optional<std::size_t> last = last_live(segments);
  if (!last) return;
  std::string_view text = segments[*last].text;
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with('\n')) text.remove_suffix(1);
  else return;
  segments[*last].text = keep(std::string(text));
}

// The places of the live root lines and headers under the key.
std::vector<std::size_t> find_places(const std::vector<Segment>& segments, std::string_view key) {
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (!segment.dropped && segment.first_key == key && (is_root_line(segment) || segment.kind == Segment::Kind::header))
      places.push_back(i);
  }
  return places;
}

}  // namespace

const TomlValue* TomlValue::find(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

TomlDocument::TomlDocument()
    : nodes_(std::make_unique<NodePool>()), root_(nodes_->make(Kind::table, Origin::header)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, TomlParseError> TomlDocument::parse(std::string_view text) {
  TomlDocument document;
  const std::string_view source = document.keep(std::string(text));
  Parser parser(source, document.texts_, *document.nodes_);
  if (auto done = parser.run(document.segments_, *document.root_); !done) return std::unexpected(done.error());
  document.byte_order_mark_ = source.starts_with(toml_detail::kByteOrderMark);
  if (const std::size_t lf = text.find('\n'); lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r')
    document.line_break_ = "\r\n";
  return document;
}

std::string_view TomlDocument::keep(std::string text) {
  texts_.push_back(std::make_unique<std::string>(std::move(text)));
  return *texts_.back();
}

void TomlDocument::compact() {
  std::erase_if(segments_, [](const Segment& segment) { return segment.dropped; });
  places_.reset();
}

TomlValue TomlDocument::value() const { return to_value(*root_); }

TomlItemKind TomlDocument::item_kind(std::string_view key) const {
  const Node* node = root_->find(key);
  if (node == nullptr) return TomlItemKind::absent;
  if (node->kind == Kind::table) return node->origin == Origin::inline_table ? TomlItemKind::inline_table : TomlItemKind::table;
  if (node->kind == Kind::array && node->origin == Origin::array_of_tables) return TomlItemKind::array_of_tables;
  return TomlItemKind::other;
}

bool TomlDocument::remove(std::string_view key) {
  if (root_->find(key) == nullptr) return false;
  const bool open_end = ends_open(segments_);
  // One pass over the document finds every key's places; each removal then
  // touches only its own pieces, and the segments are compacted when they
  // next have to move.
  if (!places_) {
    places_ = std::make_unique<toml_detail::KeyPlaces>();
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      const Segment& segment = segments_[i];
      if (!segment.dropped && (is_root_line(segment) || segment.kind == Segment::Kind::header))
        (*places_)[segment.first_key].push_back(i);
    }
  }
  if (const auto found = places_->find(key); found != places_->end()) {
    if (drop_pieces(segments_, found->second)) drop_final_separator(segments_);
    places_->erase(found);
  }
  if (open_end) open_the_end(segments_, [this](std::string text) { return keep(std::move(text)); });
  root_->erase(key);
  return true;
}

std::optional<TomlItem> TomlDocument::copy_item(std::string_view key) const {
  const Node* node = root_->find(key);
  if (node == nullptr) return std::nullopt;
  TomlItem item;
  item.kind = item_kind(key);
  item.value = to_value(*node);
  for (const std::size_t i : find_places(segments_, key)) {
    const Segment& segment = segments_[i];
    if (is_root_line(segment)) {
      item.root_lines.push_back({{std::string(segment.text)}, segment.key_offset, segment.key_length});
      continue;
    }
    TomlItem::Piece piece{{}, segment.key_offset, segment.key_length};
    const std::size_t end = section_end(segments_, i);
    std::size_t kept = 0;  // lines up to the last that is not blank
    for (std::size_t j = i; j < end; ++j) {
      if (segments_[j].dropped) continue;
      piece.lines.emplace_back(segments_[j].text);
      if (!(segments_[j].kind == Segment::Kind::trivia && segments_[j].blank)) kept = piece.lines.size();
    }
    piece.lines.resize(kept);
    item.sections.push_back(std::move(piece));
  }
  return item;
}

void TomlDocument::insert(std::string_view key, const TomlItem& item) {
  compact();
  const bool open_end = ends_open(segments_);
  const std::string rendered_key = render_toml_key(key);
  const std::string_view first_key = keep(std::string(key));
  const std::string_view line_break = keep(line_break_);
  auto make_segment = [&](const TomlItem::Piece& piece, Segment::Kind kind) {
    Segment segment;
    segment.kind = kind;
    segment.root_section = kind == Segment::Kind::keyval;
    segment.first_key = first_key;
    segment.key_offset = piece.key_offset;
    segment.key_length = rendered_key.size();
    std::string text;
    for (std::size_t i = 0; i < piece.lines.size(); ++i) {
      std::string line = piece.lines[i];
      if (i == 0) line = line.substr(0, piece.key_offset) + rendered_key + line.substr(piece.key_offset + piece.key_length);
      text += with_line_break(line, line_break);
    }
    segment.text = keep(std::move(text));
    return segment;
  };
  Segment blank_line;
  blank_line.blank = true;
  blank_line.text = line_break;

  // Where the key's root lines and sections are now.
  std::optional<std::size_t> first_root_line;
  std::optional<std::size_t> first_section;
  for (const std::size_t i : find_places(segments_, key)) {
    if (is_root_line(segments_[i]) && !first_root_line) first_root_line = i;
    if (segments_[i].kind == Segment::Kind::header && !first_section) first_section = i;
  }
  // Markers keep the places across the removal of the old pieces.
  auto place_marker = [&](std::size_t at, Segment::Kind kind) {
    Segment marker;
    marker.kind = kind;
    segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(at), marker);
  };
  if (first_section) place_marker(*first_section, Segment::Kind::section_marker);
  if (first_root_line) place_marker(*first_root_line, Segment::Kind::root_marker);
  // The old value keeps its place in the root table.
  std::optional<std::size_t> old_position;
  for (std::size_t i = 0; i < root_->members.size(); ++i)
    if (root_->members[i].first == key) old_position = i;
  drop_pieces(segments_, find_places(segments_, key));
  root_->erase(key);
  compact();
  auto marker_at = [&](Segment::Kind marker) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < segments_.size(); ++i)
      if (segments_[i].kind == marker) return i;
    return std::nullopt;
  };
  auto ensure_final_line_break = [&](std::size_t before) {
    if (before > 0 && !ends_with_line_break(segments_[before - 1].text)) {
      std::string text(segments_[before - 1].text);
      text += line_break;
      segments_[before - 1].text = keep(std::move(text));
    }
  };

  // Root lines: in place, else after the last root key line, else just
  // above the first header (and the blank lines that lead to it).
  std::vector<Segment> root_lines;
  for (const auto& piece : item.root_lines) root_lines.push_back(make_segment(piece, Segment::Kind::keyval));
  std::optional<std::size_t> root_at = marker_at(Segment::Kind::root_marker);
  if (root_at) segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(*root_at));
  if (!root_lines.empty()) {
    bool above_header = false;
    if (!root_at) {
      std::size_t first_header = 0;
      while (first_header < segments_.size() && segments_[first_header].kind != Segment::Kind::header &&
             segments_[first_header].kind != Segment::Kind::section_marker)
        ++first_header;
      std::optional<std::size_t> last_key;
      for (std::size_t i = 0; i < first_header; ++i)
        if (segments_[i].kind == Segment::Kind::keyval) last_key = i;
      if (last_key) {
        root_at = *last_key + 1;
      } else {
        // Above the comments that lead to the first header and the blank
        // lines before them, so that a blank line parts the two again.
        std::size_t at = first_header;
        above_header = first_header < segments_.size();
        if (above_header)
          while (at > 0 && is_comment_line(segments_[at - 1])) --at;
        while (at > 0 && segments_[at - 1].kind == Segment::Kind::trivia && segments_[at - 1].blank) --at;
        root_at = at;
      }
    }
    ensure_final_line_break(*root_at);
    const std::size_t after = *root_at + root_lines.size();
    segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(*root_at), root_lines.begin(), root_lines.end());
    if (above_header && !(after < segments_.size() && segments_[after].blank))
      segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(after), blank_line);
  }

  // Sections: in place, else after the last section, a blank line apart.
  std::optional<std::size_t> section_at = marker_at(Segment::Kind::section_marker);
  if (section_at) segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(*section_at));
  if (!item.sections.empty()) {
    std::vector<Segment> sections;
    for (const auto& piece : item.sections) {
      if (!sections.empty()) sections.push_back(blank_line);
      sections.push_back(make_segment(piece, Segment::Kind::header));
    }
    if (section_at) {
      if (*section_at < segments_.size()) sections.push_back(blank_line);
    } else {
      section_at = segments_.size();
      ensure_final_line_break(*section_at);
      // Always one blank line of its own, also after a blank line, so that
      // a removal takes exactly this line with the section.
      if (!segments_.empty()) sections.insert(sections.begin(), blank_line);
    }
    segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(*section_at), sections.begin(), sections.end());
  }
  if (open_end) open_the_end(segments_, [this](std::string text) { return keep(std::move(text)); });

  const bool inline_form = item.kind == TomlItemKind::inline_table;
  Node* node = to_node(*nodes_, item.value, inline_form ? Origin::inline_table : Origin::header);
  std::string name(key);
  if (old_position && *old_position <= root_->members.size())
    root_->insert_at(*old_position, std::move(name), node);
  else
    root_->add(std::move(name), node);
}

std::string TomlDocument::render() const {
  std::size_t size = byte_order_mark_ ? toml_detail::kByteOrderMark.size() : 0;
  for (const auto& segment : segments_)
    if (!segment.dropped) size += segment.text.size();
  std::string out;
  out.reserve(size);
  if (byte_order_mark_) out = toml_detail::kByteOrderMark;
  // Neighbours that still lie side by side in one text are copied as one.
  const char* run = nullptr;
  std::size_t run_size = 0;
  for (const auto& segment : segments_) {
    if (segment.dropped) continue;
    if (run != nullptr && run + run_size == segment.text.data()) {
      run_size += segment.text.size();
      continue;
    }
    if (run != nullptr) out.append(run, run_size);
    run = segment.text.data();
    run_size = segment.text.size();
  }
  if (run != nullptr) out.append(run, run_size);
  return out;
}

std::string render_toml_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  std::string out = "\"";
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace vss::edit
