// An entry of another kind than a folder met where the prefix holds a folder
// of its own (bin, a version's tree, an installation's stage): a file, a
// link, a FIFO, a socket or a device a person put in its place. It is named
// with the line that moves it aside into a kept-aside folder of the prefix,
// after which the command that met it goes on as where nothing stands.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"

namespace vss::software {

// What a mode says stands at a name, as a person would name it: "a folder",
// "a link", "a FIFO", "a socket", "a device" or "a file".
[[nodiscard]] std::string entry_kind_words(mode_t mode);

inline constexpr std::string_view kSameCommandGoesOn = "after which the same command goes on";

// Refuses the first of `names` (each one name of the prefix held open as
// `prefix`) at which something other than a folder or a symbolic link
// stands, naming what it is, with the line that moves it aside; `after`
// says what goes on once it has run. Nothing is written. Succeeds when every
// name is absent, a folder or a link (a link is refuse_linked_folders' to
// name).
[[nodiscard]] Status refuse_entries_in_place_of_folders(int prefix, const std::string& prefix_path,
                                                        std::string_view command,
                                                        const std::vector<std::string>& names,
                                                        std::string_view after = kSameCommandGoesOn);

// refuse_linked_folders, then refuse_entries_in_place_of_folders: whatever
// is not a folder at one of `names`, named with the line that undoes it.
[[nodiscard]] Status refuse_replaced_folders(int prefix, const std::string& prefix_path, std::string_view command,
                                             const std::vector<std::string>& names,
                                             std::string_view after = kSameCommandGoesOn);

}  // namespace vss::software
