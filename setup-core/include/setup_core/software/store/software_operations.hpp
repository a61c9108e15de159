// The operations of a prefix as its store records them: which one is
// active, whether anything is pending, loading a row with every check that
// makes it trustworthy, and finishing the active one with its outcome.
#pragma once

#include <optional>
#include <span>

#include "setup_core/error.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/software_store.hpp"

namespace vss::software {

struct SoftwareOperation {
  IntentRecord intent;
  std::optional<Outcome> outcome;  // none while the operation is active
};

// nullopt: no store, or no row with the reference's id.
[[nodiscard]] Result<std::optional<SoftwareOperation>> load_software_operation(int prefix, const OperationRef& ref);

// Ends the active operation with its outcome in one transaction, deleting
// the pending installation or removal record of its command when `key`
// names one; refused (and rolled back) if any pending record would remain.
[[nodiscard]] Status finish_software_operation(int prefix, const OperationRef& ref,
                                               const std::optional<RecordKey>& key, const Outcome& outcome);

// Deletes the active row of an operation that was admitted but never began,
// in one transaction that also proves no pending record exists: the request
// is then as if never admitted. The caller has proved that nothing of it
// took effect.
[[nodiscard]] Status withdraw_software_operation(int prefix, const OperationRef& ref);

[[nodiscard]] Result<std::optional<OperationRef>> read_active_operation(SoftwareStore& store);
// Success exactly when the active operation is the expected one (both none counts).
[[nodiscard]] Status expect_active_operation(int prefix, const std::optional<OperationRef>& expected);
// True when a non-receipt record exists or the active operation differs
// from the expected one.
[[nodiscard]] Result<bool> has_pending_work(int prefix, const std::optional<OperationRef>& expected);
// has_pending_work with the rows of `accepted` not counted: a command that
// resumes its own interrupted work looks past exactly those rows.
[[nodiscard]] Result<bool> has_pending_work_besides(int prefix, const std::optional<OperationRef>& expected,
                                                    std::span<const RecordKey> accepted);

}  // namespace vss::software
