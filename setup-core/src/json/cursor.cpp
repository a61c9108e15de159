/*
 * Cursor is a pull parser over one text: pos_ only moves forward, and errors carry a line and
 * column found by rescanning the text up to an offset. walk reads a whole value, either building
 * it or only validating it, and keeps explicit stacks instead of recursing. Callers can also
 * stream containers: begin_object or begin_array pushes a Frame onto open_, and next_key or
 * next_element then steps through members until the closing bracket pops it. The depth limit
 * counts open_ frames together with walk's own levels. Typed readers peek at the next token first
 * and report a mismatch through invalid_type. After the top-level value, finish rejects trailing
 * bytes.
 */
#include "setup_core/json/cursor.hpp"

#include <charconv>
#include <limits>

#include "setup_core/text/utf8.hpp"

namespace vss::json {
namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hexadecimal digit, upper or lower case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a decimal number text that does not fit a double: true when its
// magnitude is too large, false when it is too small (it then reads as zero).
bool overflows(std::string_view number) {
  // Expects text already checked by read_number, so every byte after the exponent sign is a digit.
  // Examples: "1e400" gives 1 + 400 > 0, so it is too large; "0.001e-320" gives -2 - 320, so it is
  // too small.
  std::size_t i = number.starts_with('-') ? 1 : 0;
  long long magnitude = 0;  // decimal exponent of the leading non-zero digit, plus one
  bool leading = true;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') leading = false;
    if (!leading) ++magnitude;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      if (!leading) continue;
      if (number[i] != '0') leading = false;
      else --magnitude;
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size(); ++i) {
      // The exponent stops growing at about 1e9, which keeps it from overflowing long long on very
      // long exponents.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

Cursor::Cursor(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

// Only space, tab, newline and carriage return count as JSON whitespace.
void Cursor::skip_space() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

ParseError Cursor::error_at(std::size_t offset, std::string text) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return ParseError{std::move(text), line, column};
}

// Where reading stopped: after the last byte consumed.
ParseError Cursor::error_here(std::string text) const { return error_at(pos_, std::move(text)); }

// At the byte under the cursor, counting it.
ParseError Cursor::error_byte(std::string text) const { return error_at(pos_ + 1, std::move(text)); }

ParseError Cursor::error_eof(std::string text) const { return error_at(text_.size(), std::move(text)); }

ParseError Cursor::fail(std::string text) const { return error_here(std::move(text)); }

// Skips whitespace first, so the error column lands on the next token's first byte.
ParseError Cursor::fail_at_next(std::string text) {
  skip_space();
  return error_byte(std::move(text));
}

// Consumes only whitespace and judges the token from one byte; a word such as "nul" is caught
// later by read_literal.
ReadResult<Token> Cursor::peek() {
  skip_space();
  if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(eof_value)));
  switch (text_[pos_]) {
    case 'n': return Token::null;
    case 't':
    case 'f': return Token::boolean;
    case '"': return Token::string;
    case '[': return Token::array;
    case '{': return Token::object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Token::number;
      return std::unexpected(error_byte("expected value"));
  }
}

// Reports at the first mismatching byte, or as EOF if the text ends partway through the word.
ReadStatus Cursor::read_literal(std::string_view word) {
  for (const char c : word) {
    if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(eof_value)));
    if (text_[pos_] != c) return std::unexpected(error_byte("expected ident"));
    ++pos_;
  }
  return {};
}

// Precondition: pos_ is at the opening quote. With a null out, the string is validated and skipped
// without being stored. Plain ASCII runs are copied in bulk; non-ASCII bytes must form valid
// UTF-8, and escapes are decoded into UTF-8.
ReadStatus Cursor::read_string_into(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(text_.substr(run, pos_ - run));
    if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(eof_string)));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return std::unexpected(error_byte("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      const text::Utf8Step step = text::decode_utf8_step(text_.substr(pos_));
      if (!step.valid) return std::unexpected(error_byte("invalid unicode code point"));
      if (out) out->append(text_.substr(pos_, step.length));
      pos_ += step.length;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(eof_string)));
    char simple = 0;
    switch (text_[pos_]) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error_byte("invalid escape"));
    }
    if (simple != 0) {
      if (out) out->push_back(simple);
      ++pos_;
      continue;
    }
    // pos_ is at 'u': four hexadecimal digits follow.
    const auto read_hex = [&]() -> ReadResult<char32_t> {
      char32_t unit = 0;
      for (int i = 0; i < 4; ++i) {
        ++pos_;
        if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(eof_string)));
        const int digit = hex_value(text_[pos_]);
        if (digit < 0) return std::unexpected(error_byte("invalid escape"));
        unit = unit * 16 + static_cast<char32_t>(digit);
      }
      ++pos_;
      return unit;
    };
    auto unit = read_hex();
    if (!unit) return std::unexpected(unit.error());
    char32_t code_point = *unit;
    // A low surrogate cannot start a pair. Stepping back one byte makes the error column the last
    // hex digit.
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
      --pos_;
      return std::unexpected(error_byte("invalid unicode code point"));
    }
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        if (text_.size() - pos_ < 2 && (text_.size() == pos_ || text_[pos_] == '\\'))
          return std::unexpected(error_eof(std::string(eof_string)));
        return std::unexpected(error_byte("lone leading surrogate in hex escape"));
      }
      ++pos_;
      auto low = read_hex();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) {
        --pos_;
        return std::unexpected(error_byte("lone leading surrogate in hex escape"));
      }
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out) text::append_utf8(*out, code_point);
  }
}

// Precondition: peek reported a number, so pos_ is at '-' or a digit. An integer without fraction
// or exponent is accumulated in a uint64. Anything else, including an integer too wide for that
// type, is converted to a double by from_chars.
ReadResult<Value> Cursor::read_number() {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size) return std::unexpected(error_eof(std::string(eof_value)));
  std::uint64_t magnitude = 0;
  bool too_wide = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero followed by another digit, as in "01", is rejected.
    if (pos_ < size && is_digit(text_[pos_])) return std::unexpected(error_byte("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < size && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // True exactly when magnitude * 10 + digit would exceed the uint64 maximum. Example:
      // 18446744073709551615 still fits, but ...616 sets too_wide, and the number is then read as
      // a double.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_wide = true;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error_byte("invalid number"));
  }
  bool integral = true;
  // A fraction or exponent must contain at least one digit, so "1." and "1e" both fail.
  const auto digits = [&]() -> ReadStatus {
    if (pos_ == size) return std::unexpected(error_eof(std::string(eof_value)));
    if (!is_digit(text_[pos_])) return std::unexpected(error_byte("invalid number"));
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    return {};
  };
  if (pos_ < size && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (auto ok = digits(); !ok) return std::unexpected(ok.error());
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto ok = digits(); !ok) return std::unexpected(ok.error());
  }
  if (integral && !too_wide) {
    if (!negative) return Value::unsigned_integer(magnitude);
    constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
    // "-0" has no integer spelling of its own; it stays the floating-point
    // negative zero, so that it does not turn into 0 when written back.
    if (magnitude == 0) return Value::floating(-0.0);
    // Example: "-9223372036854775808" equals most_negative and becomes INT64_MIN, while
    // "-9223372036854775809" falls through to a double.
    if (magnitude < most_negative) return Value::integer(-static_cast<std::int64_t>(magnitude));
    if (magnitude == most_negative) return Value::integer(std::numeric_limits<std::int64_t>::min());
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  double value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  // If the double overflows, this is an error; if it underflows, it becomes zero, keeping the
  // sign.
  if (result.ec == std::errc::result_out_of_range) {
    if (overflows(number)) return std::unexpected(error_here("number out of range"));
    value = negative ? -0.0 : 0.0;
  }
  return Value::floating(value);
}

// Arrays and objects are not scalars here: they fail with "expected value" at their opening
// bracket.
ReadResult<Value> Cursor::read_scalar() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  switch (*token) {
    case Token::null:
      if (auto ok = read_literal("null"); !ok) return std::unexpected(ok.error());
      return Value();
    case Token::boolean: {
      const bool truth = text_[pos_] == 't';
      if (auto ok = read_literal(truth ? "true" : "false"); !ok) return std::unexpected(ok.error());
      return Value(truth);
    }
    case Token::number: return read_number();
    case Token::string: {
      std::string text;
      if (auto ok = read_string_into(&text); !ok) return std::unexpected(ok.error());
      return Value(std::move(text));
    }
    case Token::array:
    case Token::object: break;
  }
  return std::unexpected(error_byte("expected value"));
}

// Reads a member name and its colon; the cursor is before the name.
ReadStatus Cursor::read_member_name(std::string* key) {
  skip_space();
  if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(eof_value)));
  if (text_[pos_] != '"') return std::unexpected(error_byte("key must be a string"));
  if (key) key->clear();
  if (auto ok = read_string_into(key); !ok) return ok;
  skip_space();
  if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(eof_object)));
  if (text_[pos_] != ':') return std::unexpected(error_byte("expected `:`"));
  ++pos_;
  return {};
}

// objects and building form parallel stacks, one entry per open container, and done holds the
// latest finished value. When out is null nothing is built, and the depth limit is checked only
// when building.
ReadStatus Cursor::walk(Value* out) {
  struct Building {
    Value container;
    std::string key;
  };
  const bool build = out != nullptr;
  std::vector<bool> objects;       // the open levels of this value: true for an object
  std::vector<Building> building;  // their values, when building
  Value done;
  for (;;) {
    // The start of one value.
    skip_space();
    if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(eof_value)));
    const char c = text_[pos_];
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      // Example: with depth_limit 2 and open_ empty, the first bracket passes (0+0+1 < 2) but a
      // nested one fails (0+1+1 >= 2), so a limit of N allows N-1 levels.
      if (build && open_.size() + objects.size() + 1 >= options_.depth_limit)
        return std::unexpected(error_byte("recursion limit exceeded"));
      ++pos_;
      skip_space();
      if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(object ? eof_object : eof_list)));
      // An empty container is complete at once and goes straight to attachment below.
      if (text_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        if (build) done = object ? Value::object() : Value::array();
      } else {
        objects.push_back(object);
        if (build) building.push_back(Building{object ? Value::object() : Value::array(), {}});
        if (object) {
          if (auto ok = read_member_name(build ? &building.back().key : nullptr); !ok) return ok;
        }
        // The first element, or the first member's value, is read on the next pass.
        continue;
      }
    } else if (build) {
      auto scalar = read_scalar();
      if (!scalar) return std::unexpected(scalar.error());
      done = std::move(*scalar);
    } else {
      auto token = peek();
      if (!token) return std::unexpected(token.error());
      if (*token == Token::string) {
        if (auto ok = read_string_into(nullptr); !ok) return ok;
      } else if (auto scalar = read_scalar(); !scalar) {
        return std::unexpected(scalar.error());
      }
    }
    // A value is complete: attach it, then close every level that ends here.
    for (;;) {
      if (objects.empty()) {
        if (build) *out = std::move(done);
        return {};
      }
      const bool object = objects.back();
      if (build) {
        Building& top = building.back();
        if (object)
          top.container.as_object().insert(std::move(top.key), std::move(done));
        else
          top.container.as_array().push_back(std::move(done));
      }
      skip_space();
      if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(object ? eof_object : eof_list)));
      const char next = text_[pos_];
      if (next == ',') {
        ++pos_;
        skip_space();
        // A closing bracket right after a comma is rejected here rather than read as a missing
        // value.
        if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']'))
          return std::unexpected(error_byte("trailing comma"));
        if (object) {
          if (auto ok = read_member_name(build ? &building.back().key : nullptr); !ok) return ok;
        }
        break;
      }
      if (next != (object ? '}' : ']'))
        return std::unexpected(error_byte(object ? "expected `,` or `}`" : "expected `,` or `]`"));
      ++pos_;
      objects.pop_back();
      if (build) {
        done = std::move(building.back().container);
        building.pop_back();
      }
    }
  }
}

ReadResult<Value> Cursor::read_value() {
  Value value;
  if (auto ok = walk(&value); !ok) return std::unexpected(ok.error());
  return value;
}

ReadStatus Cursor::skip_value() { return walk(nullptr); }

// For a scalar, the value is read so the message can name it, and the error is placed after it.
// For a container, nothing is consumed and the error is at the bracket.
ParseError Cursor::invalid_type(std::string_view expected) {
  auto token = peek();
  if (!token) return token.error();
  if (*token == Token::array || *token == Token::object)
    return error_byte(json::invalid_type(*token == Token::array ? "sequence" : "map", expected));
  auto scalar = read_scalar();
  if (!scalar) return scalar.error();
  return error_here(json::invalid_type(describe_unexpected(*scalar), expected));
}

ReadResult<std::string> Cursor::read_string(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::string) return std::unexpected(invalid_type(expected));
  std::string text;
  if (auto ok = read_string_into(&text); !ok) return std::unexpected(ok.error());
  return text;
}

ReadResult<bool> Cursor::read_bool(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::boolean) return std::unexpected(invalid_type(expected));
  const bool truth = text_[pos_] == 't';
  if (auto ok = read_literal(truth ? "true" : "false"); !ok) return std::unexpected(ok.error());
  return truth;
}

// Negative integers give an "invalid value" error; floating values, including "-0" and integers
// too wide for uint64, give "invalid type". Example: "-1" gives invalid value: integer `-1`.
ReadResult<std::uint64_t> Cursor::read_u64(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::number) return std::unexpected(invalid_type(expected));
  auto number = read_number();
  if (!number) return std::unexpected(number.error());
  if (number->is_unsigned()) return number->as_unsigned();
  if (number->is_negative())
    return std::unexpected(error_here(invalid_value(describe_unexpected(*number), expected)));
  return std::unexpected(error_here(json::invalid_type(describe_unexpected(*number), expected)));
}

ReadResult<std::uint32_t> Cursor::read_u32(std::string_view expected) {
  auto number = read_u64(expected);
  if (!number) return std::unexpected(number.error());
  // Example: 4294967296 parses as a u64 but fails here with invalid value: integer `4294967296`.
  if (*number > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(error_here(invalid_value(describe_unexpected(Value::unsigned_integer(*number)), expected)));
  return static_cast<std::uint32_t>(*number);
}

// Consumes the value only when it is null; otherwise the cursor stays before it for the caller to
// read.
ReadResult<bool> Cursor::take_null() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::null) return false;
  if (auto ok = read_literal("null"); !ok) return std::unexpected(ok.error());
  return true;
}

// Precondition: pos_ is at the opening bracket, which peek has already confirmed.
ReadStatus Cursor::open_container(bool object) {
  if (open_.size() + 1 >= options_.depth_limit) return std::unexpected(error_byte("recursion limit exceeded"));
  ++pos_;
  open_.push_back(Frame{object, false});
  return {};
}

ReadStatus Cursor::begin_object(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::object) return std::unexpected(invalid_type(expected));
  return open_container(true);
}

ReadStatus Cursor::begin_array(std::string_view expected) {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::array) return std::unexpected(invalid_type(expected));
  return open_container(false);
}

// Precondition: open_ holds a frame from begin_object or begin_array. The first element needs no
// comma and every later one does. On the closing bracket it pops the frame and returns false.
ReadResult<bool> Cursor::next_in_container() {
  Frame& frame = open_.back();
  const char close = frame.object ? '}' : ']';
  skip_space();
  if (pos_ == text_.size()) return std::unexpected(error_eof(std::string(frame.object ? eof_object : eof_list)));
  if (text_[pos_] == close) {
    ++pos_;
    open_.pop_back();
    return false;
  }
  if (frame.has_member) {
    if (text_[pos_] != ',') return std::unexpected(error_byte(frame.object ? "expected `,` or `}`" : "expected `,` or `]`"));
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == close) return std::unexpected(error_byte("trailing comma"));
  }
  frame.has_member = true;
  return true;
}

// The returned view refers to key_, which the next next_key call overwrites, so callers copy the
// name before moving on.
ReadResult<std::optional<std::string_view>> Cursor::next_key() {
  auto more = next_in_container();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  if (auto ok = read_member_name(&key_); !ok) return std::unexpected(ok.error());
  return std::optional<std::string_view>(key_);
}

ReadResult<bool> Cursor::next_element() { return next_in_container(); }

ReadStatus Cursor::finish() {
  skip_space();
  if (pos_ < text_.size()) return std::unexpected(error_byte("trailing characters"));
  return {};
}

}  // namespace vss::json
