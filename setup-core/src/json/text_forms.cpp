#include "json/text_forms.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace vss::json::detail {

void append_integer(const Value& value, std::string& out) {
  std::array<char, 24> buffer;
  const auto result = value.is_unsigned() ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.as_unsigned())
                                          : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.as_negative());
  out.append(buffer.data(), result.ptr);
}

void append_floating(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  const std::string_view digits(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  out += digits;
  // "1" would read back as an integer; the value must stay floating point.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_floating_plain(double value, std::string& out) {
  // Fixed notation of a double needs at most 17 significant digits plus 324
  // places after the point.
  std::array<char, 400> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  const std::string_view digits(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  out += digits;
  if (std::isfinite(value) && digits.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace vss::json::detail
