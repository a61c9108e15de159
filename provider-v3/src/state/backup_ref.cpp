/*
 * Accepts a backup reference only as "slot-" followed by exactly twelve ASCII digits, for example
 * slot-000000000007, and wraps it as a BackupRef. Anything else is an integrity_mismatch that
 * quotes the text.
 */
#include "provider_v3/state/backup_ref.hpp"

#include "setup_core/text/quoted.hpp"

namespace vss {

Result<BackupRef> check_backup_reference(std::string_view text) {
  constexpr std::string_view kPrefix = "slot-";
  constexpr std::size_t kDigits = 12;
  bool valid = text.size() == kPrefix.size() + kDigits && text.starts_with(kPrefix);
  for (std::size_t i = kPrefix.size(); valid && i < text.size(); ++i) {
    valid = text[i] >= '0' && text[i] <= '9';
  }
  if (!valid) {
    return runtime_error(RuntimeErrorKind::integrity_mismatch, text::quote_text(text) + " is not a backup reference");
  }
  return BackupRef(std::string(text));
}

}  // namespace vss
