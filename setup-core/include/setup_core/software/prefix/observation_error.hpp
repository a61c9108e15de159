// The one refusal of every observation of a prefix tree: a limit, a
// malformed entry list, a change seen while looking, or a failed system call.
#pragma once

#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"

namespace vss::software {

inline constexpr std::string_view kPrefixObservationMessage =
    "software prefix is changing, inaccessible or exceeds its observation limits";

// state_unavailable, without a cause.
[[nodiscard]] RuntimeError prefix_observation_error();
// The same with the failed system call's error as its cause.
[[nodiscard]] RuntimeError prefix_observation_error_from_os(int os_error);
// The message followed by where the walk stopped (`path` relative to the
// walked directory; empty for that directory itself) and why, so that a
// person can find what stopped it.
[[nodiscard]] RuntimeError prefix_observation_error_at(std::string_view path, std::string_view why);
[[nodiscard]] RuntimeError prefix_observation_error_at_os(std::string_view path, int os_error);
// The message followed by what stands at the prefix path `prefix` in place
// of a folder, that nothing was changed, and the way on: another --prefix,
// or the entry set aside (a command that runs as printed).
[[nodiscard]] RuntimeError prefix_not_a_folder_error(std::string_view prefix, const PrefixNotAFolder& found);

}  // namespace vss::software
