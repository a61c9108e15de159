// The unfinished operation of a target's forward journal as a report reads
// it: read-only, under a shared hold of records.lock, never creating or
// repairing anything, so that `status` and its kin can say an operation is
// open even when the apply that admitted it died before journal.json.
#pragma once

#include <optional>
#include <string>

#include "setup_core/error.hpp"
#include "setup_core/forward/admission.hpp"

namespace vss::forward {

// The active row of `operations`.
struct ActiveOperation {
  Admission admission;
  std::string phase;  // "prepared", "applying" or "finishing"
};

// Reads the active operation of the journal in the state directory behind
// state_directory (a readable handle the caller opened beneath the target).
// None when there is no `forward` directory, no database in it, a database
// its writer would take as new, or no active row. A journal left mid-write (its rollback journal present), held by a
// writer, of a schema this build does not write, or with a row that does
// not decode is an error: whoever asks cannot tell what is pending.
// Bounded: one row of at most 8 MiB per stored record. Writes nothing.
[[nodiscard]] Result<std::optional<ActiveOperation>> read_active_operation(int state_directory);

}  // namespace vss::forward
