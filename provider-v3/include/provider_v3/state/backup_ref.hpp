// BackupRef: the name of a backup slot, "slot-" and exactly 12 ASCII digits.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"

namespace vss {

// Only check_backup_reference makes one, so a BackupRef always has the form.
class BackupRef {
 public:
  [[nodiscard]] const std::string& text() const { return text_; }
  friend auto operator<=>(const BackupRef&, const BackupRef&) = default;

 private:
  friend Result<BackupRef> check_backup_reference(std::string_view text);
  explicit BackupRef(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A copy of text as a BackupRef, or "{} is not a backup reference" (the text
// quoted), kind integrity_mismatch.
[[nodiscard]] Result<BackupRef> check_backup_reference(std::string_view text);

}  // namespace vss
