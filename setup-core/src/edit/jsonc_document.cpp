#include "setup_core/edit/jsonc_document.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "setup_core/json/canonical.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::edit {

namespace {

using Kind = JsonInputValue::Kind;

// Where the parts of each member of the top-level object lie in the text.
struct MemberSpan {
  std::string name;
  std::size_t name_start = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  std::size_t comma = std::string_view::npos;
};
struct RootSpan {
  std::size_t open = 0;   // the '{'
  std::size_t close = 0;  // the '}'
  std::vector<MemberSpan> members;
};

class Parser {
 public:
  Parser(std::string_view s, const JsoncOptions& options) : s_(s), options_(options) {}

  std::expected<JsonInputValue, JsoncParseError> run(RootSpan* root) {
    if (!text::is_valid_utf8(s_)) return error_at(0, "invalid UTF-8");
    root_ = root;
    JsonInputValue value;
    if (!skip_trivia() || !parse_value(value, 0)) return error_value();
    if (!skip_trivia()) return error_value();
    if (p_ != s_.size()) {
      fail("trailing characters");
      return error_value();
    }
    return value;
  }

 private:
  [[nodiscard]] bool at_end() const { return p_ >= s_.size(); }
  [[nodiscard]] char peek(std::size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }

  bool fail(std::string_view text) {
    if (error_.empty()) error_ = std::string(text);
    return false;
  }
  std::unexpected<JsoncParseError> error_at(std::size_t at, std::string_view text) {
    p_ = at;
    fail(text);
    return error_value();
  }
  std::unexpected<JsoncParseError> error_value() const {
    JsoncParseError error{error_, 1, 0};
    std::size_t line_start = 0;
    const std::size_t end = std::min(p_, s_.size());
    for (std::size_t i = 0; i < end; ++i)
      if (s_[i] == '\n') {
        ++error.line;
        line_start = i + 1;
      }
    error.column = end - line_start + 1;
    return std::unexpected(std::move(error));
  }

  bool skip_trivia() {
    for (;;) {
      while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++p_;
      if (peek() != '/' || !options_.comments) return true;
      if (peek(1) == '/') {
        while (!at_end() && peek() != '\n') ++p_;
      } else if (peek(1) == '*') {
        const std::size_t end = s_.find("*/", p_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        p_ = end + 2;
      } else {
        return fail("unexpected '/'");
      }
    }
  }

  bool parse_value(JsonInputValue& out, std::size_t depth) {
    if (depth > options_.depth_limit) return fail("nesting too deep");
    if (++values_ > options_.value_limit) return fail("too many values");
    switch (peek()) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
        out.kind = Kind::string;
        return string(out.text);
      case 't': return literal("true", Kind::boolean, out);
      case 'f': return literal("false", Kind::boolean, out);
      case 'n': return literal("null", Kind::null, out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Kind kind, JsonInputValue& out) {
    if (!s_.substr(p_).starts_with(word)) return fail("expected a value");
    p_ += word.size();
    out.kind = kind;
    if (kind == Kind::boolean) out.text = std::string(word);
    return true;
  }

  bool digits() {
    const std::size_t start = p_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++p_;
    return p_ > start;
  }

  bool number(JsonInputValue& out) {
    const std::size_t start = p_;
    if (peek() == '-') ++p_;
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return fail("expected a value");
    }
    if (peek() == '.') {
      ++p_;
      if (!digits()) return fail("expected a digit after '.'");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digits()) return fail("expected an exponent");
    }
    out.kind = Kind::number;
    out.text = std::string(s_.substr(start, p_ - start));
    return true;
  }

  bool hex4(std::uint32_t& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("bad unicode escape");
      code = code * 16 + digit;
      ++p_;
    }
    return true;
  }

  // Escaped surrogates must pair: the decoded text is UTF-8.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++p_;
        continue;
      }
      ++p_;
      const char e = peek();
      ++p_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone surrogate");
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (peek() != '\\' || peek(1) != 'u') return fail("lone surrogate");
            p_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(code));
          break;
        }
        default:
          p_ -= 2;
          return fail("invalid escape");
      }
    }
  }

  bool array(JsonInputValue& out, std::size_t depth) {
    out.kind = Kind::array;
    ++p_;
    if (!skip_trivia()) return false;
    if (peek() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      out.elements.emplace_back();
      if (!parse_value(out.elements.back(), depth + 1) || !skip_trivia()) return false;
      if (peek() == ']') {
        ++p_;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or ']'");
      ++p_;
      if (!skip_trivia()) return false;
      if (peek() == ']' && options_.trailing_commas) {
        ++p_;
        return true;
      }
    }
  }

  bool object(JsonInputValue& out, std::size_t depth) {
    RootSpan* span = depth == 0 ? root_ : nullptr;
    if (span != nullptr) span->open = p_;
    out.kind = Kind::object;
    ++p_;
    std::unordered_set<std::string> names;
    if (!skip_trivia()) return false;
    if (peek() != '}') {
      for (;;) {
        if (peek() != '"') return fail("expected a member name");
        MemberSpan member;
        member.name_start = p_;
        std::string name;
        if (!string(name)) return false;
        if (!names.insert(name).second) {
          p_ = member.name_start;
          return fail("duplicate member name");
        }
        if (!skip_trivia()) return false;
        if (peek() != ':') return fail("expected ':'");
        ++p_;
        if (!skip_trivia()) return false;
        member.value_start = p_;
        out.members.emplace_back(name, JsonInputValue{});
        if (!parse_value(out.members.back().second, depth + 1)) return false;
        member.value_end = p_;
        member.name = std::move(name);
        if (!skip_trivia()) return false;
        const bool comma = peek() == ',';
        if (comma) {
          member.comma = p_;
          ++p_;
          if (!skip_trivia()) return false;
        }
        if (span != nullptr) span->members.push_back(std::move(member));
        if (peek() == '}' && (!comma || options_.trailing_commas)) break;
        if (!comma) return fail("expected ',' or '}'");
      }
    }
    if (span != nullptr) span->close = p_;
    ++p_;
    return true;
  }

  std::string_view s_;
  JsoncOptions options_;
  RootSpan* root_ = nullptr;
  std::size_t p_ = 0;
  std::size_t values_ = 0;
  std::string error_;
};

// Where the rest of the line begins in a stretch of white space and
// comments: just after its first line break outside a block comment, or 0
// when it holds none.
std::size_t line_end(std::string_view gap) {
  for (std::size_t i = 0; i < gap.size(); ++i) {
    if (gap[i] == '\n') return i + 1;
    if (gap[i] == '/' && i + 1 < gap.size() && gap[i + 1] == '*') {
      const std::size_t end = gap.find("*/", i + 2);
      if (end == std::string_view::npos) return 0;
      i = end + 1;
    } else if (gap[i] == '/' && i + 1 < gap.size() && gap[i + 1] == '/') {
      const std::size_t end = gap.find('\n', i);
      return end == std::string_view::npos ? 0 : end + 1;
    }
  }
  return 0;
}

// Where the last line of a stretch of white space and comments begins:
// just after its last line break outside a block comment, or 0.
std::size_t last_line_start(std::string_view gap) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < gap.size(); ++i) {
    if (gap[i] == '\n') {
      start = i + 1;
    } else if (gap[i] == '/' && i + 1 < gap.size() && gap[i + 1] == '*') {
      const std::size_t end = gap.find("*/", i + 2);
      if (end == std::string_view::npos) return start;
      i = end + 1;
    } else if (gap[i] == '/' && i + 1 < gap.size() && gap[i + 1] == '/') {
      const std::size_t end = gap.find('\n', i);
      if (end == std::string_view::npos) return start;
      i = end - 1;
    }
  }
  return start;
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The white space that begins the last line of a stretch, when the stretch
// holds a line break and its last line is only white space.
std::optional<std::string> indentation(std::string_view gap) {
  const std::size_t start = last_line_start(gap);
  if (start == 0 || !is_blank(gap.substr(start))) return std::nullopt;
  return std::string(gap.substr(start));
}

}  // namespace

JsoncOptions jsonc_options_for_extension(std::string_view extension) {
  JsoncOptions options;
  options.comments = options.trailing_commas = extension == "jsonc";
  return options;
}

const JsonInputValue* JsonInputValue::find(std::string_view name) const {
  for (const auto& [member_name, value] : members)
    if (member_name == name) return &value;
  return nullptr;
}

std::expected<JsonInputValue, JsoncParseError> parse_json_input(std::string_view text, const JsoncOptions& options) {
  return Parser(text, options).run(nullptr);
}

std::expected<JsoncDocument, JsoncParseError> JsoncDocument::parse(std::string_view text, const JsoncOptions& options) {
  RootSpan span;
  auto value = Parser(text, options).run(&span);
  if (!value) return std::unexpected(value.error());
  if (value->kind != Kind::object) return std::unexpected(JsoncParseError{"the top-level value is not an object", 1, 1});
  JsoncDocument document;
  if (const std::size_t lf = text.find('\n'); lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r')
    document.line_break_ = "\r\n";
  document.before_ = std::string(text.substr(0, span.open + 1));
  document.after_ = std::string(text.substr(span.close));
  // Splits the text from `from` to `to` into the rest of a line and what
  // follows it.
  auto split = [&](std::size_t from, std::size_t to, std::string& line, std::string& next) {
    const std::string_view gap = text.substr(from, to - from);
    const std::size_t cut = line_end(gap);
    line = std::string(gap.substr(0, cut));
    next = std::string(gap.substr(cut));
  };
  const std::size_t first = span.members.empty() ? span.close : span.members.front().name_start;
  std::string lead;
  split(span.open + 1, first, document.open_gap_, lead);
  if (span.members.empty()) document.end_gap_ = std::move(lead);
  for (std::size_t i = 0; i < span.members.size(); ++i) {
    const MemberSpan& at = span.members[i];
    Member member;
    member.name = at.name;
    member.lead = std::move(lead);
    member.name_part = std::string(text.substr(at.name_start, at.value_start - at.name_start));
    member.value = std::string(text.substr(at.value_start, at.value_end - at.value_start));
    const std::size_t next = i + 1 < span.members.size() ? span.members[i + 1].name_start : span.close;
    std::size_t rest = at.value_end;
    if (at.comma != std::string_view::npos) {
      member.trail = std::string(text.substr(at.value_end, at.comma - at.value_end));
      member.comma = true;
      rest = at.comma + 1;
    }
    std::string following;
    split(rest, next, member.line_rest, following);
    if (i + 1 < span.members.size()) lead = std::move(following);
    else document.end_gap_ = std::move(following);
    document.members_.push_back(std::move(member));
  }
  return document;
}

std::size_t JsoncDocument::position(std::string_view name) const {
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].name == name) return i;
  return members_.size();
}

bool JsoncDocument::has_member(std::string_view name) const { return position(name) < members_.size(); }

bool JsoncDocument::remove_member(std::string_view name) {
  const std::size_t at = position(name);
  if (at == members_.size()) return false;
  Member& removed = members_[at];
  // Whole lines before the member (comments, blank lines) are not its own:
  // they stay where they were.
  const std::string kept = removed.lead.substr(0, last_line_start(removed.lead));
  if (at + 1 < members_.size()) {
    Member& next = members_[at + 1];
    next.lead = is_blank(next.lead) ? removed.lead : kept + next.lead;
  } else {
    end_gap_ = kept + end_gap_;
    if (at > 0 && !removed.comma) {
      // The previous member becomes the last: its comma goes too, unless
      // the object ended with a trailing comma.
      Member& previous = members_[at - 1];
      previous.comma = false;
      previous.line_rest = previous.trail + previous.line_rest;
      previous.trail.clear();
    }
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

bool JsoncDocument::replace_value(std::string_view name, const JsonInputValue& value) {
  const std::size_t at = position(name);
  if (at == members_.size()) return false;
  const std::string before = (at == 0 ? open_gap_ : members_[at - 1].line_rest) + members_[at].lead;
  const std::optional<std::string> indent = indentation(before);
  members_[at].value = indent ? render_value(value, *indent, true) : render_value(value, {}, false);
  return true;
}

void JsoncDocument::append_member(std::string_view name, const JsonInputValue& value) {
  Member member;
  member.name = std::string(name);
  json::write_json_string(name, member.name_part);
  member.name_part += ": ";
  if (members_.empty()) {
    // Inside an empty object the member gets a line of its own.
    member.lead = (open_gap_.ends_with('\n') ? "" : line_break_) + "  ";
    member.line_rest = line_break_;
    if (is_blank(end_gap_)) end_gap_.clear();
    member.value = render_value(value, "  ", true);
    members_.push_back(std::move(member));
    return;
  }
  Member& last = members_.back();
  const std::optional<std::string> indent =
      indentation((members_.size() == 1 ? open_gap_ : members_[members_.size() - 2].line_rest) + last.lead);
  const bool own_line = last.line_rest.ends_with('\n');
  member.comma = last.comma;  // a trailing comma stays a trailing comma
  last.comma = true;
  if (own_line) {
    member.lead = indent ? *indent : "  ";
    member.line_rest = line_break_;
    member.value = render_value(value, member.lead, true);
  } else {
    member.lead = " ";
    member.value = render_value(value, {}, false);
  }
  members_.push_back(std::move(member));
}

std::string JsoncDocument::render_value(const JsonInputValue& value, std::string_view indent, bool multi_line) const {
  std::string out;
  switch (value.kind) {
    case Kind::null: return "null";
    case Kind::boolean:
    case Kind::number: return value.text;
    case Kind::string: json::write_json_string(value.text, out); return out;
    case Kind::array:
    case Kind::object: break;
  }
  const bool array = value.kind == Kind::array;
  const std::size_t count = array ? value.elements.size() : value.members.size();
  if (count == 0) return array ? "[]" : "{}";
  const std::string inner = std::string(indent) + "  ";
  out += array ? '[' : '{';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += multi_line ? "," : ", ";
    if (multi_line) out += line_break_ + inner;
    if (array) {
      out += render_value(value.elements[i], inner, multi_line);
    } else {
      json::write_json_string(value.members[i].first, out);
      out += ": ";
      out += render_value(value.members[i].second, inner, multi_line);
    }
  }
  if (multi_line) out += line_break_ + std::string(indent);
  out += array ? ']' : '}';
  return out;
}

std::string JsoncDocument::render() const {
  std::string out = before_ + open_gap_;
  for (const Member& member : members_) {
    out += member.lead;
    out += member.name_part;
    out += member.value;
    out += member.trail;
    if (member.comma) out += ',';
    out += member.line_rest;
  }
  out += end_gap_;
  out += after_;
  return out;
}

}  // namespace vss::edit
