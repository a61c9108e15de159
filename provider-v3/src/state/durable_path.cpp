/*
 * Accepts a durable-record path only if it is non-empty and holds no backslash or control
 * character. Every slash-separated segment must also be non-empty and neither "." nor "..". A
 * leading, trailing or doubled slash therefore fails, as does any absolute path.
 */
#include "provider_v3/state/durable_path.hpp"

#include "setup_core/text/quoted.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {

Status check_durable_path(std::string_view text) {
  bool valid = !text.empty() && text.find('\\') == std::string_view::npos && !text::holds_control_character(text);
  for (std::string_view rest = text; valid;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    valid = !segment.empty() && segment != "." && segment != "..";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (valid) return {};
  return runtime_error(RuntimeErrorKind::integrity_mismatch,
                       "invalid relative path in a durable record: " + text::quote_text(text));
}

}  // namespace vss
