// The steps of a forward operation that touch the target: applying its
// recorded changes path by path, proving them applied or untouched, closing
// a finishing operation and clearing its transaction once it is completed.
// Each can run again after an interruption.
#pragma once

#include <string>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/change_records.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/forward/operation_records.hpp"

namespace vss::forward {

// The staging name of the change at place i of the log: its decimal text.
[[nodiscard]] std::string staging_name_of(std::size_t place);

// For an operation in "applying" or "finishing": refuses, before anything is
// written, a logged path holding somebody's bytes (holds_foreign_bytes),
// then writes its transaction and brings every logged change to its after
// state.
[[nodiscard]] Status apply_recorded_changes(ForwardJournal& journal, const Admission& request);
// Every logged change in its after state; of the first `covered` (the
// covered files, before the record files' changes), a file the person
// deleted and was never handed to move aside passes absent: it is left so.
[[nodiscard]] Status verify_changes_applied(ForwardJournal& journal, const std::string& operation_id,
                                            const std::vector<ForwardChange>& changes, std::size_t covered);
// Every logged path still in its before state: nothing was applied.
[[nodiscard]] Status verify_change_preconditions(ForwardJournal& journal, const std::string& operation_id);
// The same, but a logged path that holds nothing passes too, and so do
// directories made since where the change makes them: a person may have
// written a file there and moved it aside, and the after state writes over
// nobody's bytes.
[[nodiscard]] Status verify_nothing_applied(ForwardJournal& journal, const std::string& operation_id);
// Completes a finishing operation whose changes are all applied, clears its
// transaction and answers its outcome.
[[nodiscard]] Result<ForwardOutcome> close_forward_operation(ForwardJournal& journal, const Admission& request);
// Removes the completed operation's `transaction` (empty, its stage) and then
// its journal.json; another operation's record is left alone.
[[nodiscard]] Status clear_forward_transaction(ForwardJournal& journal, const OperationRow& row);
[[nodiscard]] Status complete_forward_operation(ForwardJournal& journal, const std::string& operation_id);

}  // namespace vss::forward
