// bin deleted, or deleted and made again empty (on the old folder's inode
// number or another), while a software operation of the prefix is pending.
// bin holds nothing but the program's own set, so the operation makes it
// again rather than waiting for a folder no one can give back: the pending
// installation's and rollback's bin snapshot then name the empty set in the
// new folder, and a switch of bin prepared in the old one begins again there.
#pragma once

#include <string>

#include "setup_core/error.hpp"

namespace vss::software {

// Requires the prefix's writer lock, and a store with nothing left to play
// back. bin is taken for made again when it is gone, or when it holds none
// of the names the records account for (the set's own and the switch's
// incoming names) while the records name an entry that should stand there
// or name another folder: its device and inode may be the old folder's, and
// do not count. Does nothing when the prefix is not the one the records
// name, when the folder the records name is still in the prefix under
// another name (the refusal then prints the line that puts it back). A set
// the installation moved out of bin keeps its record, and goes into the bin
// made again should the installation be withdrawn. A bin made again holding
// only names of someone else's is refused with the line that moves it aside. Each step is taken again by the next run when one is
// cut short.
[[nodiscard]] Status make_deleted_bin_again(const std::string& prefix_path, const std::string& command);

}  // namespace vss::software
