// The check every step that trusts an earlier look at `bin` goes through: a
// Snapshot of the bin file set must be well formed and still belong to the
// prefix and `bin` directories that exist now, and (observe_and_check_launch)
// the live entries must be exactly the ones it recorded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"

namespace vss::software {

// Looks only at the two directories and the Snapshot itself. Every refusal
// is the software store error; opening failures come back as they are.
[[nodiscard]] Status check_launch(const Snapshot& snapshot, const std::string& prefix_path, std::string_view command);

// check_launch, then each entry stamped live (with the cap of its index) and
// compared with its recorded stamp; an absent entry matches only null.
[[nodiscard]] Status observe_and_check_launch(const Snapshot& snapshot, const std::string& prefix_path,
                                              std::string_view command);

// The name under the prefix of a folder whose identity is `recorded`, when it
// is still there (renamed rather than removed); nullopt when it is not, or
// when the prefix cannot be listed.
[[nodiscard]] std::optional<std::string> find_folder_in_prefix(int prefix, const Identity& recorded);

// The refusal for a bin that is not the folder the records name, which is
// nowhere in the prefix, holding something that is not the program's: the
// line that moves it aside, after which the same command makes bin again.
[[nodiscard]] Status bin_made_again_error(const std::string& prefix_path, std::string_view command);

}  // namespace vss::software
