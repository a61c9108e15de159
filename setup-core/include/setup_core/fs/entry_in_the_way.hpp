// The entry that stands in the way of a relative path beneath a held
// directory: the one description every check that meets the live target
// (a change, a recovery, a report) gives of an entry it cannot read as a
// file, so that the line it prints moves that entry and no path beneath it.
#pragma once

#include <optional>
#include <string>

#include "setup_core/fs/path_difference.hpp"
#include "setup_core/os/result.hpp"

namespace vss {

// REQUIRES: path is relative, without "." or ".." components or a leading,
// trailing or doubled slash.
// What stands at path beneath base, read without following a link and
// without opening anything but the folders on the way: the first component
// on the way that is not a folder (a file, a link, a FIFO, a socket or a
// device; the difference then names that component), or at the path itself
// a folder, a link, a special file, a file with a second hard link or one
// past the read bound. None when a regular file the bound admits or nothing
// stands there, or a folder on the way is missing. An error is the errno of
// the call that failed.
[[nodiscard]] os::OsResult<std::optional<PathDifference>> entry_in_the_way(int base, const std::string& path);

}  // namespace vss
