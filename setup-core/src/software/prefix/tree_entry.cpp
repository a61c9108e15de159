/*
 * Gives each entry kind the fixed word the tree walk hashes for it.
 */
#include "setup_core/software/prefix/tree_entry.hpp"

namespace vss::software {

std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory: return "directory";
    case EntryKind::file: return "file";
    case EntryKind::link: return "link";
  }
  // A value outside the three kinds falls through to "link".
  return "link";
}

}  // namespace vss::software
