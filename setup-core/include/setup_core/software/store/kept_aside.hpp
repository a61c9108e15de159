// Changed bytes an installation keeps instead of deleting: a version tree
// that no longer matches its receipt, and bin entries that no longer lead to
// recorded bytes, moved into one dot-named directory of the prefix (see
// KeptAside). The moves happen in the phase promoting, before the stage
// takes the version's name; an installation resolved backwards puts them
// back, so the prefix is again as the operation found it.
#pragma once

#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/software/store/receipt.hpp"

namespace vss::software {

// REQUIRES: record.kept_aside set, phase promoting, `bin` as the launch
// snapshot has it. Creates the directory and moves the tree and the bin
// entries into it, each checked to be the recorded object before it moves.
[[nodiscard]] Status keep_aside_changed(const Installation& installation);

// REQUIRES: phase promoting, the kept-aside directory deleted by its owner.
// The bin entries the record keeps aside that still stand in `bin` (the
// keep-aside stopped before it moved them) are moved aside now, into the
// recorded directory made again; each must be the recorded object.
[[nodiscard]] Status keep_remaining_bin_aside(const Installation& installation);

// Moves back whatever keep_aside_changed moved and removes its (then empty)
// directories; nothing to do when the directory does not exist.
[[nodiscard]] Status restore_kept_aside(const Installation& installation);

// REQUIRES: the stage already holds the version's name. Everything recorded
// as kept aside stands in the directory.
[[nodiscard]] Status check_kept_aside_in_place(const Installation& installation);

// The three entries all stand but no longer lead to recorded bytes: what
// an installation keeps aside. A set that cannot be stamped or is
// incomplete is not judged here; its readers refuse it as before.
[[nodiscard]] bool bin_entries_changed(const InstalledCommandFault& fault);

// True when the directory's identity or stage digest is not the receipt's.
[[nodiscard]] Result<bool> tree_differs_from_receipt(const Receipt& receipt, int directory);

// Refuses, before anything is written, a change that would have to trust a
// version tree of the prefix that differs from its receipt or a bin file set
// that no longer leads to recorded bytes, naming the way that works:
// installing `version` again, which keeps the changed bytes aside; `then`
// ends the sentence with what follows (", then software_remove").
[[nodiscard]] Status check_version_unchanged(const std::string& prefix_path, const std::string& command,
                                             const std::string& version, std::string_view then);

inline constexpr std::string_view kThenRemove = ", then software_remove";
inline constexpr std::string_view kThenRollback = "; that also exposes it, as the rollback would";

// The refusal of check_version_unchanged.
[[nodiscard]] RuntimeError changed_version_error(const std::string& prefix_path, const std::string& version,
                                                 std::string_view then);

}  // namespace vss::software
