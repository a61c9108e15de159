// The I/O error of byte readers and writers below the RuntimeError layer:
// what went wrong while moving bytes, before a caller puts it into words.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"

namespace vss {

enum class IoErrorKind : std::uint8_t {
  os,              // a system call failed; os_error holds its errno
  unexpected_eof,  // the bytes ended before the reader was done
  timed_out,       // a read-time budget ran out
  invalid_data,    // the bytes themselves are wrong (a checksum, a format)
};

struct IoError {
  IoErrorKind kind = IoErrorKind::os;
  int os_error = 0;
  std::string text;  // what a message shows after "{}: "
};

template <typename T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

[[nodiscard]] inline IoError io_error_from_os(int error) {
  return IoError{IoErrorKind::os, error, describe_os_error(error)};
}
[[nodiscard]] inline std::unexpected<IoError> io_failure(IoErrorKind kind, std::string text) {
  return std::unexpected(IoError{kind, 0, std::move(text)});
}
[[nodiscard]] inline std::unexpected<IoError> io_os_failure(int error) {
  return std::unexpected(io_error_from_os(error));
}

// The text every short read reports.
inline constexpr std::string_view kFailedToFillWholeBuffer = "failed to fill whole buffer";

// "{}: {}" with the fixed text and the I/O error's text; the I/O error is
// kept as the cause.
[[nodiscard]] RuntimeError error_with_io_cause(RuntimeErrorKind kind, std::string_view text, const IoError& cause);
[[nodiscard]] inline std::unexpected<RuntimeError> fail_with_io_cause(RuntimeErrorKind kind, std::string_view text,
                                                                     const IoError& cause) {
  return std::unexpected(error_with_io_cause(kind, text, cause));
}

}  // namespace vss
