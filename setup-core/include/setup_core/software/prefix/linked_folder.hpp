// A symbolic link met where the prefix holds a folder of its own (bin, a
// version's tree): never followed, and named with the line that undoes it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"

namespace vss::software {

// Refuses the first of `names` (each one name of the prefix held open as
// `prefix`) at which a symbolic link stands, naming it as a link and where
// its text leads. When that text is one name of a folder beside it (the
// folder moved and linked back), the line removes the link and moves the
// folder back; otherwise it moves the link aside into a kept-aside folder
// of the prefix. Nothing is written; the link is read with readlinkat and
// never followed. Succeeds when no name is a link.
[[nodiscard]] Status refuse_linked_folders(int prefix, const std::string& prefix_path, std::string_view command,
                                           const std::vector<std::string>& names);

// The mode of what stands at `name` beneath `prefix`, not followed; none
// when nothing does.
[[nodiscard]] Result<std::optional<mode_t>> standing_mode(int prefix, const std::string& name);

// The line that puts back the folder `folder_path` now stands at, where a
// link to it stands at `link_path`: "rm -- L && mv -- F L".
[[nodiscard]] std::string put_folder_back_line(const std::string& link_path, const std::string& folder_path);

}  // namespace vss::software
