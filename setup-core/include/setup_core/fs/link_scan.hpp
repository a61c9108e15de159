// Owned content is files and directories only: finding symbolic links in a
// tree, refusing to write through one, and copying trees that hold none.
#pragma once

#include <string>
#include <vector>

#include "setup_core/error.hpp"

namespace vss {

// Appends to links the relative name ("{relative}/{entry}" at each level) of
// every symbolic link at or below path, depth first in listing order. A path
// that does not exist adds nothing. Links are listed, never descended into;
// for a path that a link on its way would reach (path is built on a
// canonical target, so any link on it lies inside the target) that link is
// listed, by the relative name of the component it stands at: the entry a
// person moves aside, never a name beneath it.
[[nodiscard]] Status scan_tree_links(const std::string& path, const std::string& relative_name,
                                     std::vector<std::string>& links);

// scan_tree_links, and beside it appends to specials (when given) the
// relative name of every entry at or below path that is neither a folder, a
// regular file nor a link: a FIFO, a socket or a device. None is opened to
// read it.
[[nodiscard]] Status scan_tree_entries(const std::string& path, const std::string& relative_name,
                                       std::vector<std::string>& links, std::vector<std::string>* specials);

// Success when path does not exist or is not a symbolic link.
[[nodiscard]] Status check_not_symlink(const std::string& path);

// Copies the directory tree source into destination (created with missing
// ancestors): directories, and regular files with their permission bits. A
// symbolic link, a name that is not UTF-8 or a special file fails the copy;
// nothing is cleaned up after a failure. Nothing is followed through a link
// (the source directory itself included); files are read and written through
// directory handles, and what is not a regular file is never opened.
[[nodiscard]] Status copy_tree_for_capture(const std::string& source, const std::string& destination);

}  // namespace vss
