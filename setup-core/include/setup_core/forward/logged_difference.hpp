// What stands at a logged path measured against the states the operation
// logged for it, as a PathDifference: the one answer every forward check
// that compares the target with the log gives, which journal_error turns
// into the refusal's words.
#pragma once

#include <optional>
#include <string>

#include "setup_core/error.hpp"
#include "setup_core/forward/change_records.hpp"
#include "setup_core/fs/path_difference.hpp"

namespace vss::forward {

// entry_in_the_way for a change path, failing as the forward journal does:
// what stands at the path that no file observation can read.
[[nodiscard]] Result<std::optional<PathDifference>> entry_standing_at(int base, const std::string& path);

// How the file found at the change's path differs from its before state,
// and from its after state too when after_passes: none when it holds one of
// them (or nothing, where nothing was there before). A file held before and
// gone now is deleted; one where none was before, with after_passes false,
// is added; the same bytes with other permission bits are mode.
[[nodiscard]] std::optional<PathDifference> file_difference(const std::optional<Stamp>& found,
                                                            const ForwardChange& change, bool after_passes);

}  // namespace vss::forward
