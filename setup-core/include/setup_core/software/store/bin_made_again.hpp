// bin deleted, or deleted and made again empty, while a software operation
// of the prefix is pending. bin holds nothing but the program's own set, so
// the operation makes it again rather than waiting for a folder no one can
// give back: the pending installation's and rollback's bin snapshot then
// name the empty set in the new folder, and a switch of bin prepared in the
// old one begins again there.
#pragma once

#include <string>

#include "setup_core/error.hpp"

namespace vss::software {

// Requires the prefix's writer lock, and a store with nothing left to play
// back. Does nothing when bin is the folder the records name, when what
// stands at bin is not an empty folder, when the prefix is not the one the
// records name, when the folder the records name is still in the prefix
// under another name (the refusal then prints the line that puts it back),
// or when the installation had moved the set in bin aside. Each step is
// taken again by the next run when one is cut short.
[[nodiscard]] Status make_deleted_bin_again(const std::string& prefix_path, const std::string& command);

}  // namespace vss::software
