// What kind of entry a mode names, in a person's words.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace vss {

// For a mode read without following a link: "a FIFO", "a socket" or "a
// device" for an entry that is neither a regular file, a folder nor a
// symbolic link; empty for those three, which each message names in its own
// words.
[[nodiscard]] std::string_view special_entry_kind(mode_t mode);

}  // namespace vss
