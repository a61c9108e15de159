/*
 * Builds a RuntimeError whose message is the text, a colon and the cause's text, keeping the
 * cause's OS error.
 */
#include "setup_core/software/input/io_error.hpp"

namespace vss {

RuntimeError error_with_io_cause(RuntimeErrorKind kind, std::string_view text, const IoError& cause) {
  std::string message(text);
  message += ": ";
  message += cause.text;
  return RuntimeError(kind, std::move(message), ErrorCause{cause.os_error, cause.text});
}

}  // namespace vss
