// The request of one forward operation: what the approved plan asked for,
// the key under which the journal keeps the operation, and its stored form.
// A stored admission is always compared with the request field by field, so
// an operation id reused for another plan never reads as a new operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"

namespace vss::forward {

struct Admission {
  std::string operation_id;                // 1 to 128 of [A-Za-z0-9_-]
  std::string plan_digest;                 // "sha256:" and 64 lowercase hex digits
  std::string operation;                   // "install", "replace" or "remove"
  std::string target_precondition_digest;  // as plan_digest
  std::optional<std::string> target_scope; // none, "user_root" or "project"
  friend bool operator==(const Admission&, const Admission&) = default;
};

// The largest stored JSON record of the journal (admission, metadata,
// context, outcome): 8 MiB.
inline constexpr std::size_t kMaxStoredRecordBytes = 8388608;

// Nothing, or the forward journal error when a field breaks its rule.
[[nodiscard]] Status validate_admission(const Admission& admission);

// {"operation_id":..,"plan_digest":..,"operation":..,"target_precondition_digest":..,"target_scope":..|null},
// compact; refused above 8 MiB.
[[nodiscard]] Result<std::string> encode_admission(const Admission& admission);

// Reads the stored form back: exactly the five members once each ("target_scope"
// may be missing or null), only white space around. Values are not
// re-validated; equality with the request does that.
[[nodiscard]] Result<Admission> decode_admission(std::string_view bytes);

}  // namespace vss::forward
