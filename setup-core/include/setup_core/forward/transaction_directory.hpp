// The transaction of a forward operation in the target's state directory:
// the staging directory `transaction`, whose identity the operation's row
// keeps as its stage, and the recovery journal journal.json, which stops
// planning on the target until the operation is completed and cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/operation_records.hpp"
#include "setup_core/journal/journal_record.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::forward {

inline constexpr std::string_view kTransactionDirectory = "transaction";
inline constexpr std::string_view kJournalGuardName = "guard";
inline constexpr std::uint64_t kMaxJournalBytes = 65536;

// The record a forward operation writes for its admission.
[[nodiscard]] Journal forward_journal_record(const Admission& admission);

// The record's object, or the forward journal error when a text is not UTF-8.
[[nodiscard]] Result<json::Object> build_journal_json(const Journal& record);

// Absent, or the record in journal.json (a single-link regular file of at
// most 64 KiB in exactly the writer's form, schema 1).
[[nodiscard]] Result<std::optional<Journal>> load_journal_record(const ForwardJournal& journal);

// The part of load_journal_record after the bytes are read.
[[nodiscard]] Result<Journal> read_journal_record(std::string_view bytes);

// Removes from the transaction what a stop left of the write of the row's
// journal.json under the guard name: a prefix of the record's bytes. What
// else is there stays, for the caller to refuse.
[[nodiscard]] Status clear_guard_remains(int transaction, const OperationRow& row);

// Sets the stage of a prepared or applying operation that has none yet.
[[nodiscard]] Status record_stage(ForwardJournal& journal, std::string_view operation_id, const IdentityPair& pair);

// Finds or completes the operation's transaction: proves (before journal.json
// exists) that no change was applied, makes `transaction` once, records its
// identity as the stage, writes journal.json through the compare-and-swap.
// Returns the readable handle of `transaction`, which the caller closes.
[[nodiscard]] Result<os::UniqueFd> write_transaction(ForwardJournal& journal, const OperationRow& row);

}  // namespace vss::forward
