#include "setup_core/forward/journal_error.hpp"

#include "setup_core/os/error_cause.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss::forward {

RuntimeError new_forward_journal_error() {
  return RuntimeError(RuntimeErrorKind::recovery_required, std::string(kForwardJournalErrorMessage));
}

RuntimeError attach_io_cause(RuntimeError error, int os_error) {
  error.source = os::os_cause(os_error);
  return error;
}

RuntimeError forward_journal_error_because(std::string why) {
  RuntimeError error = new_forward_journal_error();
  error.source = os::text_cause(std::move(why));
  return error;
}

RuntimeError forward_path_changed_error(std::string_view path) {
  RuntimeError error = new_forward_journal_error();
  error.message += "; " + text::quote_text(path) + " was changed after the operation recorded it: undo that change, then " +
                   std::string(kSameApplyAgain);
  return error;
}

RuntimeError forward_path_kept_error(std::string_view path, std::string_view aside_command) {
  RuntimeError error = new_forward_journal_error();
  error.message += "; " + text::quote_text(path) +
                   " was changed after the operation recorded it and nothing was written over: undo that change, or "
                   "keep it by moving the file aside: " +
                   std::string(aside_command) + "; then " + std::string(kSameApplyAgain);
  return error;
}

RuntimeError forward_parent_changed_error(std::string_view path) {
  RuntimeError error = new_forward_journal_error();
  error.message += "; the directory " + text::quote_text(path) +
                   " is not as the operation recorded it: put it back as it was, then " + std::string(kSameApplyAgain);
  return error;
}

}  // namespace vss::forward
