/*
 * Builds state_unavailable errors that all begin with kPrefixObservationMessage. The variants may
 * add the place and reason, attach the OS error as the cause, or, for a prefix that is not a
 * folder, add what to do instead.
 */
#include "setup_core/software/prefix/observation_error.hpp"

#include <string>

#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::software {

RuntimeError prefix_observation_error() {
  return RuntimeError(RuntimeErrorKind::state_unavailable, std::string(kPrefixObservationMessage));
}

RuntimeError prefix_observation_error_from_os(int os_error) {
  return RuntimeError(RuntimeErrorKind::state_unavailable, std::string(kPrefixObservationMessage),
                      os::os_cause(os_error));
}

RuntimeError prefix_observation_error_at(std::string_view path, std::string_view why) {
  std::string message(kPrefixObservationMessage);
  message += "; at ";
  // An empty path stands for the top of the walk itself.
  message += path.empty() ? std::string_view("the top of the walked directory") : path;
  message += ": ";
  message += why;
  return RuntimeError(RuntimeErrorKind::state_unavailable, std::move(message));
}

RuntimeError prefix_observation_error_at_os(std::string_view path, int os_error) {
  // The OS error's description becomes the reason text, and the same error is kept as the source.
  RuntimeError error = prefix_observation_error_at(path, describe_os_error(os_error));
  error.source = os::os_cause(os_error);
  return error;
}

RuntimeError prefix_not_a_folder_error(std::string_view prefix, const PrefixNotAFolder& found) {
  // lossy_utf8 keeps a prefix that is not valid UTF-8 printable, both in the message and in the mv
  // line.
  const std::string shown = lossy_utf8(prefix);
  std::string message(kPrefixObservationMessage);
  message += "; " + shown + " " + found.said +
             "; nothing was changed: give --prefix a folder, or a path where nothing stands yet";
  // Only other_entry gets a move line, for example moving /opt/x to /opt/x.aside, quoted as shell
  // words.
  if (found.kind == PrefixNotAFolder::Kind::other_entry) {
    message += ", or set what stands there aside and run the command again: mv -- " + text::shell_word(shown) + " " +
               text::shell_word(shown + ".aside");
  }
  return RuntimeError(RuntimeErrorKind::state_unavailable, std::move(message));
}

}  // namespace vss::software
