/*
 * Builds RuntimeErrors of kind recovery_required, each starting from kForwardJournalErrorMessage.
 * Some attach a cause, either an OS error number or a text, as the error's source. The others
 * append a quoted path, how it differs and what to do, ending with kSameApplyAgain.
 */
#include "setup_core/forward/journal_error.hpp"

#include "setup_core/os/error_cause.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss::forward {

RuntimeError new_forward_journal_error() {
  return RuntimeError(RuntimeErrorKind::recovery_required, std::string(kForwardJournalErrorMessage));
}

// Replaces any existing source with the OS cause.
RuntimeError attach_io_cause(RuntimeError error, int os_error) {
  error.source = os::os_cause(os_error);
  return error;
}

RuntimeError forward_journal_error_because(std::string why) {
  RuntimeError error = new_forward_journal_error();
  error.source = os::text_cause(std::move(why));
  return error;
}

// A bare path is reported as a change to its bytes.
RuntimeError forward_path_changed_error(std::string_view path) {
  return forward_path_changed_error(PathDifference{.path = std::string(path), .change = PathChange::bytes});
}

RuntimeError forward_path_changed_error(const PathDifference& difference) {
  RuntimeError error = new_forward_journal_error();
  // The message becomes the base text, then "; ", the quoted path, how it differs, and an
  // instruction to undo the change followed by kSameApplyAgain.
  error.message += "; " + text::quote_text(difference.path) + " " + how_it_differs(difference) +
                   " after the operation recorded it: undo that change, then " + std::string(kSameApplyAgain);
  return error;
}

// Like forward_path_changed_error, but it also offers to keep the change by moving what stands
// there aside with aside_command.
RuntimeError forward_path_difference_error(const PathDifference& difference, std::string_view aside_command) {
  RuntimeError error = new_forward_journal_error();
  error.message += "; " + text::quote_text(difference.path) + " " + how_it_differs(difference) +
                   " after the operation recorded it and nothing was written over: undo that change, or keep it by "
                   "moving the " +
                   std::string(what_stands_there(difference)) + " aside: " + std::string(aside_command) + "; then " +
                   std::string(kSameApplyAgain);
  return error;
}

// A bare path is reported as a change to its bytes.
RuntimeError forward_path_kept_error(std::string_view path, std::string_view aside_command) {
  return forward_path_difference_error(PathDifference{.path = std::string(path), .change = PathChange::bytes},
                                       aside_command);
}

RuntimeError forward_parent_changed_error(std::string_view path) {
  RuntimeError error = new_forward_journal_error();
  error.message += "; the directory " + text::quote_text(path) +
                   " is not as the operation recorded it: put it back as it was, then " + std::string(kSameApplyAgain);
  return error;
}

// Used when writes made during a replacement were kept at a second path; the message quotes both
// paths.
RuntimeError forward_bytes_kept_error(std::string_view path, std::string_view kept) {
  RuntimeError error = new_forward_journal_error();
  error.message += "; " + text::quote_text(path) +
                   " was written to while the operation replaced it, and what was written was kept at " +
                   text::quote_text(kept) + "; nothing else was written: " + std::string(kSameApplyAgain);
  return error;
}

}  // namespace vss::forward
