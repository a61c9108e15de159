// The rows of an operation in the forward journal: its change log (one row
// per change, the after bytes stored once as the payload) and the operation
// row itself. The caller owns the connection and any transaction; nothing
// here commits or rolls back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/identity_pair.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/store/connection.hpp"

namespace vss::forward {

class ForwardJournal;

// A planned list leaves room for the two final changes of the finish step.
inline constexpr std::size_t kMaxPlannedChanges = 8190;
inline constexpr std::size_t kMaxLoggedChanges = 8192;
inline constexpr std::uint64_t kMaxPlannedPayloadBytes = 67108864;  // 64 MiB
inline constexpr std::uint64_t kMaxLoggedPayloadBytes = 100663296;  // 96 MiB

// One loaded row of `operations`.
struct OperationRow {
  std::optional<IdentityPair> stage;  // the transaction directory, once recorded
  Admission admission;
  std::string phase;                  // "prepared", "applying", "finishing" or "completed"
  json::Value context;
  std::optional<json::Value> outcome;
};

// At most 8190 entries, each a valid change path not given earlier, each
// after at most 32 MiB with a mode of 0o400..0o777, at most 64 MiB of
// payload in all. Refusal is the forward journal error.
[[nodiscard]] Status check_change_list(const std::vector<ForwardChange>& changes);

// Compact JSON of any value, members in insertion order, at most 8 MiB.
[[nodiscard]] Result<std::string> encode_context(const json::Value& value);

// At most 8 MiB holding exactly one JSON value.
[[nodiscard]] Result<json::Value> decode_stored_json(std::string_view bytes);

// {"path":..,"before":{"parents":..,"file":..},"after":null|[digest,length,mode]}.
[[nodiscard]] std::string encode_change_metadata(const ForwardChange& change);

// Inserts the changes at sequences first_sequence, first_sequence+1, ...
// REQUIRES: an open transaction of the caller, which rolls back on failure.
[[nodiscard]] Status insert_changes(store::StoreConnection& connection, std::string_view operation_id,
                                    std::int64_t first_sequence, const std::vector<ForwardChange>& changes);

// The operation's log in sequence order (dense from 0), each payload checked
// against the digest and length its metadata records.
[[nodiscard]] Result<std::vector<ForwardChange>> load_changes(ForwardJournal& journal, std::string_view operation_id);

// Absent when there is no row with the request's id; a row of another plan
// digest or admission is the forward journal error, never absent.
[[nodiscard]] Result<std::optional<OperationRow>> load_operation(ForwardJournal& journal, const Admission& request);

// The admission of the one active operation, for a caller that has nothing
// but the journal to go on; absent when no operation is active. A second
// active row, or an admission that does not decode or validate, is the
// forward journal error.
[[nodiscard]] Result<std::optional<Admission>> load_active_admission(ForwardJournal& journal);

}  // namespace vss::forward
