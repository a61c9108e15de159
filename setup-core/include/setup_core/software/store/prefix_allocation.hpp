// A prefix that does not exist yet is built as a private stage directory
// beside it (".kelvo-prefix-{hex SHA-256 of its name}", mode 0700) and moved
// to its name by one rename that never replaces anything. These are the
// checks that the allocation still fits before each step, and that rename.
// Every refusal is the software store error; nothing here deletes or
// repairs anything.
#pragma once

#include <optional>
#include <string>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/store/operation_admission.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/prefix_writer_lock.hpp"

namespace vss::software {

inline constexpr mode_t kStageDirectoryMode = 0700;

struct PrefixAllocation {
  std::string prefix;      // the final prefix path
  std::string stage_path;  // the prefix's parent joined with the stage name
  Allocation allocation;
  os::UniqueFd parent;     // path-only
};

// The allocation names the prefix path: the stage is the leaf's marker, the
// path ends in the leaf or the stage name, and its parent is the recorded
// parent directory.
[[nodiscard]] Status check_allocation_binding(const Allocation& allocation, const std::string& prefix_path);

// The allocation still names the request's prefix, the held parent is the
// recorded one, and nothing at all stands at the leaf's name.
[[nodiscard]] Status check_allocation_pending(const PrefixAllocation& allocation);

// nullopt when no stage exists; otherwise the stage, which must be a
// directory of mode 0700 owned by this user holding nothing but a
// `.kelvo-software` with only the store's files.
[[nodiscard]] Result<std::optional<os::UniqueFd>> open_allocated_stage(const PrefixAllocation& allocation);

[[nodiscard]] bool same_allocation(const Allocation& a, const Allocation& b);

// False when no stage exists or its store holds no row of the intent's
// binding; true when the request was admitted into this very stage with this
// allocation and has not finished; anything else is the software store error.
[[nodiscard]] Result<bool> find_operation_in_stage(const PrefixAllocation& allocation, const Intent& intent);

// The stage (when one exists) holds no committed admission of an operation
// but `expected` and no record: else the pending refusal naming the
// operation whose apply, run again, publishes the prefix. A stage that is
// empty, holds a store without an active operation, or one whose last write
// was cut short (its journal remains) is the unfinished start of an install:
// it passes, and the apply that takes the stage's lock takes it up.
[[nodiscard]] Status check_allocated_stage_idle(const PrefixAllocation& allocation,
                                              const std::optional<OperationRef>& expected);

// For a prefix that does not exist: the stage an allocation left beside it
// (when one is there) holds no committed admission of an operation but
// `expected` and no record, else the pending refusal as above. A path no allocation could be made for, or
// whose parent cannot be opened, has no stage and passes.
[[nodiscard]] Status check_stage_beside_absent_prefix(const std::string& prefix_path,
                                                    const std::optional<OperationRef>& expected);

// REQUIRES: `lock` is held on the stage path. Admits the request into the
// empty stage, measured as it stands, with the allocation recorded.
[[nodiscard]] Status admit_into_allocated_prefix(const PrefixAllocation& allocation, const PrefixWriterLock& lock,
                                                 const Intent& intent, const OperationPin& pin);

// Gives the stage its final name by a rename that never replaces, once the
// admitted operation is proven untouched, and answers the writer lock of the
// final prefix. The stage's lock is released on every path.
[[nodiscard]] Result<PrefixWriterLock> publish_allocated_prefix(const PrefixAllocation& allocation,
                                                                PrefixWriterLock&& lock, const Intent& intent);

// One renameat2 in `directory` with RENAME_NOREPLACE: an existing `to` is
// never replaced.
[[nodiscard]] Status rename_no_replace(int directory, const std::string& from, const std::string& to);

}  // namespace vss::software
