#include "bundle/quote.hpp"

#include <cstdio>

#include "bundle/utf8.hpp"

namespace vss::bundle {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8_at(text, pos);
    const char32_t cp = decoded ? decoded->code_point : static_cast<std::uint8_t>(text[pos]);
    const std::size_t length = decoded ? decoded->length : 1;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
          out += buffer;
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

}  // namespace vss::bundle
