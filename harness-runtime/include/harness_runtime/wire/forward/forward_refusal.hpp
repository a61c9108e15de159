// The one refusal of forward configuration: whatever check failed (a
// changed file, an ambiguous ownership, a contribution that does not fit its
// host), the caller learns only that the approved plan no longer matches.
#pragma once

#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/fs/path_difference.hpp"

namespace vss {

inline constexpr std::string_view kForwardRefusalMessage =
    "forward configuration requires the original bound plan and unchanged owned state";

// The refusal with code stale.
[[nodiscard]] ProviderError forward_refusal();

// The same refusal for a covered host file that no longer reads as its
// format (format: "JSON", "JSONC" or "TOML"), so the key this program wrote
// there cannot be taken out of it: it names the file (path, relative to the
// target), says nothing was changed, and ends with aside_line, the line as a
// person types it that sets the file aside, after which a new plan goes on.
[[nodiscard]] ProviderError forward_host_unreadable(std::string_view path, std::string_view format,
                                                    std::string_view aside_line);

// The same refusal for a covered path where stands what this program
// neither reads nor writes over (a folder, a link, a special file, a file
// with a second name or past the read bound, or such an entry in the place
// of a folder on its way): it names it and how, says nothing was changed,
// and ends with aside_line, the line that sets it aside, after which a new
// plan goes on.
[[nodiscard]] ProviderError forward_entry_in_place(const PathDifference& difference, std::string_view aside_line);

}  // namespace vss
