#include "setup_core/edit/jsonc_document.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>

#include "setup_core/json/canonical.hpp"
#include "setup_core/text/utf8.hpp"
#include "edit/plain_run.hpp"

namespace vss::edit {

namespace {

using Kind = JsonInputValue::Kind;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the parts of each member of the top-level object lie in the text.
struct MemberSpan {
  std::string name;
  std::size_t name_start = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  std::size_t comma = std::string_view::npos;
};
struct RootSpan {
  Kind kind = Kind::null;  // of the top-level value
  std::size_t open = 0;    // the '{'
  std::size_t close = 0;   // the '}'
  std::vector<MemberSpan> members;
};

// One reader for both uses: with a value to fill it decodes everything, and
// without one (a document's parse) it checks the same rules and decodes only
// member names, which the check for names given twice needs.
class Parser {
 public:
  Parser(std::string_view s, const JsoncOptions& options) : s_(s), options_(options) {}

  // REQUIRES: value is null exactly when root is not.
  std::expected<void, JsoncParseError> run(JsonInputValue* value, RootSpan* root) {
    if (!text::is_valid_utf8(s_)) return error_at(0, "invalid UTF-8");
    // A byte order mark is passed over as a reader may do; a document keeps
    // it in the text before '{', so every edit renders it first again.
    if (s_.starts_with(kByteOrderMark)) p_ = kByteOrderMark.size();
    root_ = root;
    if (!skip_trivia()) return error_value();
    if (root != nullptr) root->kind = kind_at(peek());
    if (!parse_value(value, 0)) return error_value();
    if (!skip_trivia()) return error_value();
    if (p_ != s_.size()) {
      fail("trailing characters");
      return error_value();
    }
    return {};
  }

 private:
  [[nodiscard]] bool at_end() const { return p_ >= s_.size(); }
  [[nodiscard]] char peek(std::size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }

  // The kind of the value that starts with c, if it reads at all.
  static Kind kind_at(char c) {
    switch (c) {
      case '{': return Kind::object;
      case '[': return Kind::array;
      case '"': return Kind::string;
      case 't':
      case 'f': return Kind::boolean;
      case 'n': return Kind::null;
      default: return Kind::number;
    }
  }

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
        const std::size_t end = s_.find('\n', p_ + 2);
        p_ = end == std::string_view::npos ? s_.size() : end;
      } else if (peek(1) == '*') {
        const std::size_t end = s_.find("*/", p_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        p_ = end + 2;
      } else {
        return fail("unexpected '/'");
      }
    }
  }

  bool parse_value(JsonInputValue* out, std::size_t depth) {
    if (depth > options_.depth_limit) return fail("nesting too deep");
    if (++values_ > options_.value_limit) return fail("too many values");
    const char c = peek();
    if (out != nullptr) out->kind = kind_at(c);
    switch (c) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': return string(out != nullptr ? &out->text : nullptr);
      case 't': return literal("true", out);
      case 'f': return literal("false", out);
      case 'n': return literal("null", out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, JsonInputValue* out) {
    if (!s_.substr(p_).starts_with(word)) return fail("expected a value");
    p_ += word.size();
    if (out != nullptr && out->kind == Kind::boolean) out->text = std::string(word);
    return true;
  }

  bool digits() {
    const std::size_t start = p_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++p_;
    return p_ > start;
  }

  bool number(JsonInputValue* out) {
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
    if (out != nullptr) out->text = std::string(s_.substr(start, p_ - start));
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

  // Steps over the content up to the next quote, backslash or control
  // character; answers where the run began.
  std::size_t plain_run() {
    const std::size_t start = p_;
    p_ = plain_run_end(s_, p_, '"', false);
    return start;
  }

  // Escaped surrogates must pair: the decoded text is UTF-8. With no out,
  // the string is checked and stepped over.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const std::size_t run = plain_run();
      if (out != nullptr) out->append(s_.data() + run, p_ - run);
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      ++p_;
      const char e = peek();
      ++p_;
      char decoded = 0;
      switch (e) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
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
          if (out != nullptr) text::append_utf8(*out, static_cast<char32_t>(code));
          continue;
        }
        default:
          p_ -= 2;
          return fail("invalid escape");
      }
      if (out != nullptr) out->push_back(decoded);
    }
  }

  // A member name, decoded: a view of the text when it holds no escape.
  bool member_name(std::string_view& name) {
    const std::size_t start = p_;
    ++p_;
    const std::size_t run = plain_run();
    if (peek() == '"') {
      name = s_.substr(run, p_ - run);
      ++p_;
      return true;
    }
    p_ = start;
    std::string decoded;
    if (!string(&decoded)) return false;
    decoded_names_.push_back(std::move(decoded));
    name = decoded_names_.back();
    return true;
  }

  bool array(JsonInputValue* out, std::size_t depth) {
    ++p_;
    if (!skip_trivia()) return false;
    if (peek() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      JsonInputValue* element = nullptr;
      if (out != nullptr) element = &out->elements.emplace_back();
      if (!parse_value(element, depth + 1) || !skip_trivia()) return false;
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

  // Whether the name is new among those of the object whose names begin at
  // `base` in names_. Small objects are searched in order; past a few dozen
  // names a set takes over, so a large object costs no more than linear.
  bool first_time(std::string_view name, std::size_t base, std::unordered_set<std::string_view>& many) {
    static constexpr std::size_t searched_in_order = 16;
    const std::size_t count = names_.size() - base;
    if (count < searched_in_order) {
      for (std::size_t i = base; i < names_.size(); ++i)
        if (names_[i] == name) return false;
      names_.push_back(name);
      if (count + 1 == searched_in_order) many.insert(names_.begin() + static_cast<std::ptrdiff_t>(base), names_.end());
      return true;
    }
    return many.insert(name).second;
  }

  bool object(JsonInputValue* out, std::size_t depth) {
    RootSpan* span = depth == 0 ? root_ : nullptr;
    if (span != nullptr) span->open = p_;
    ++p_;
    const std::size_t base = names_.size();
    std::unordered_set<std::string_view> many;
    if (!skip_trivia()) return false;
    if (peek() != '}') {
      for (;;) {
        if (peek() != '"') return fail("expected a member name");
        MemberSpan member;
        member.name_start = p_;
        std::string_view name;
        if (!member_name(name)) return false;
        if (!first_time(name, base, many)) {
          p_ = member.name_start;
          return fail("duplicate member name");
        }
        if (!skip_trivia()) return false;
        if (peek() != ':') return fail("expected ':'");
        ++p_;
        if (!skip_trivia()) return false;
        member.value_start = p_;
        JsonInputValue* value = nullptr;
        if (out != nullptr) value = &out->members.emplace_back(std::string(name), JsonInputValue{}).second;
        if (!parse_value(value, depth + 1)) return false;
        member.value_end = p_;
        if (!skip_trivia()) return false;
        const bool comma = peek() == ',';
        if (comma) {
          member.comma = p_;
          ++p_;
          if (!skip_trivia()) return false;
        }
        if (span != nullptr) {
          member.name = std::string(name);
          span->members.push_back(std::move(member));
        }
        if (peek() == '}' && (!comma || options_.trailing_commas)) break;
        if (!comma) return fail("expected ',' or '}'");
      }
    }
    names_.resize(base);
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
  // The names of the objects being read, innermost last.
  std::vector<std::string_view> names_;
  // Names written with escapes, decoded; a deque keeps them in place.
  std::deque<std::string> decoded_names_;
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
  JsonInputValue value;
  if (auto read = Parser(text, options).run(&value, nullptr); !read) return std::unexpected(read.error());
  return value;
}

std::expected<JsoncDocument, JsoncParseError> JsoncDocument::parse(std::string_view text, const JsoncOptions& options) {
  RootSpan span;
  if (auto read = Parser(text, options).run(nullptr, &span); !read) return std::unexpected(read.error());
  if (span.kind != Kind::object) return std::unexpected(JsoncParseError{"the top-level value is not an object", 1, 1});
  JsoncDocument document;
  if (const std::size_t lf = text.find('\n'); lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r')
    document.line_break_ = "\r\n";
  document.line_break_text_ = document.keep(document.line_break_);
  // Every part views the document's own copy of the text.
  const std::string_view source = document.keep(std::string(text));
  document.before_ = source.substr(0, span.open + 1);
  document.after_ = source.substr(span.close);
  // Splits the text from `from` to `to` into the rest of a line and what
  // follows it.
  auto split = [&](std::size_t from, std::size_t to, std::string_view& line, std::string_view& next) {
    const std::string_view gap = source.substr(from, to - from);
    const std::size_t cut = line_end(gap);
    line = gap.substr(0, cut);
    next = gap.substr(cut);
  };
  const std::size_t first = span.members.empty() ? span.close : span.members.front().name_start;
  std::string_view lead;
  split(span.open + 1, first, document.open_gap_, lead);
  if (span.members.empty()) document.end_gap_ = lead;
  document.members_.reserve(span.members.size());
  for (std::size_t i = 0; i < span.members.size(); ++i) {
    MemberSpan& at = span.members[i];
    Member member;
    member.name = std::move(at.name);
    member.lead = lead;
    member.name_part = source.substr(at.name_start, at.value_start - at.name_start);
    member.value = source.substr(at.value_start, at.value_end - at.value_start);
    const std::size_t next = i + 1 < span.members.size() ? span.members[i + 1].name_start : span.close;
    std::size_t rest = at.value_end;
    if (at.comma != std::string_view::npos) {
      member.trail = source.substr(at.value_end, at.comma - at.value_end);
      member.comma = true;
      rest = at.comma + 1;
    }
    std::string_view following;
    split(rest, next, member.line_rest, following);
    if (i + 1 < span.members.size()) lead = following;
    else document.end_gap_ = following;
    document.members_.push_back(std::move(member));
  }
  return document;
}

std::string_view JsoncDocument::keep(std::string text) {
  texts_.push_back(std::make_shared<const std::string>(std::move(text)));
  return *texts_.back();
}

std::string_view JsoncDocument::join(std::string_view a, std::string_view b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined += a;
  joined += b;
  return keep(std::move(joined));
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
  const std::string_view kept = removed.lead.substr(0, last_line_start(removed.lead));
  if (at + 1 < members_.size()) {
    Member& next = members_[at + 1];
    next.lead = is_blank(next.lead) ? removed.lead : join(kept, next.lead);
  } else {
    end_gap_ = join(kept, end_gap_);
    if (at > 0 && !removed.comma) {
      // The previous member becomes the last: its comma goes too, unless
      // the object ended with a trailing comma.
      Member& previous = members_[at - 1];
      previous.comma = false;
      previous.line_rest = join(previous.trail, previous.line_rest);
      previous.trail = {};
    }
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

bool JsoncDocument::replace_value(std::string_view name, const JsonInputValue& value) {
  const std::size_t at = position(name);
  if (at == members_.size()) return false;
  const std::string before = std::string(at == 0 ? open_gap_ : members_[at - 1].line_rest) + std::string(members_[at].lead);
  const std::optional<std::string> indent = indentation(before);
  members_[at].value = keep(indent ? render_value(value, *indent, true) : render_value(value, {}, false));
  return true;
}

void JsoncDocument::append_member(std::string_view name, const JsonInputValue& value) {
  Member member;
  member.name = std::string(name);
  std::string name_part;
  json::write_json_string(name, name_part);
  name_part += ": ";
  member.name_part = keep(std::move(name_part));
  if (members_.empty() && open_gap_.find('\n') == std::string_view::npos &&
      end_gap_.find('\n') == std::string_view::npos) {
    // An empty object on one line takes the member on that line, as an
    // object whose last member shares its line does: taking the member out
    // again gives the object back as it was.
    member.value = keep(render_value(value, {}, false));
    members_.push_back(std::move(member));
    return;
  }
  if (members_.empty()) {
    // Inside an empty object over lines the member gets a line of its own.
    member.lead = keep((open_gap_.ends_with('\n') ? std::string() : line_break_) + "  ");
    member.line_rest = line_break_text_;
    if (is_blank(end_gap_)) end_gap_ = {};
    member.value = keep(render_value(value, "  ", true));
    members_.push_back(std::move(member));
    return;
  }
  Member& last = members_.back();
  const std::optional<std::string> indent = indentation(
      std::string(members_.size() == 1 ? open_gap_ : members_[members_.size() - 2].line_rest) + std::string(last.lead));
  const bool own_line = last.line_rest.ends_with('\n');
  member.comma = last.comma;  // a trailing comma stays a trailing comma
  last.comma = true;
  if (own_line) {
    member.lead = keep(indent ? *indent : "  ");
    member.line_rest = line_break_text_;
    member.value = keep(render_value(value, member.lead, true));
  } else {
    member.lead = " ";
    member.value = keep(render_value(value, {}, false));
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
  std::size_t size = before_.size() + open_gap_.size() + end_gap_.size() + after_.size();
  for (const Member& member : members_)
    size += member.lead.size() + member.name_part.size() + member.value.size() + member.trail.size() +
            (member.comma ? 1 : 0) + member.line_rest.size();
  std::string out;
  out.reserve(size);
  out += before_;
  out += open_gap_;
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
