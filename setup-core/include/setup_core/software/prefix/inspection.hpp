// What a prefix holds, read without a lock: its versions and the one its
// command exposes; whether a tree held open still holds only what was
// recorded of it; and the names that key a receipt row.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/prefix/prefix_difference.hpp"
#include "setup_core/software/prefix/tree_entry.hpp"

namespace vss::software {

// The version file can hold no more than this; a longer one is not read.
inline constexpr std::size_t kVersionFileCap = 1024;

struct PrefixInspection {
  std::vector<std::string> versions;   // sorted by their bytes
  std::optional<std::string> current;  // always one of versions
  // The directories ".kept-<command>-..." that installations kept aside, sorted.
  std::vector<std::string> kept_aside;
  // The system's cause when something stands at the prefix path that could
  // not be opened or listed as a folder (not a folder, no access); then
  // nothing else is filled in. Absent for a prefix that does not exist.
  std::optional<int> unread_cause;
  // "bin" or "bin/.C.version" when that entry is a symbolic link: it is
  // named, never read through.
  std::optional<std::string> unfollowed_link;
  friend bool operator==(const PrefixInspection&, const PrefixInspection&) = default;
};

// Never refuses: whatever cannot be read is absent from the answer, and a
// prefix that stands but cannot be read says why in `unread_cause`. A
// version is a directory entry of the prefix (a link to a directory counts)
// with a UTF-8 name that is not "bin" and does not begin with ".". The
// exposed version is read beneath the opened prefix: `bin` and the version
// file are never followed when they are links. It comes from the version
// file when the command resolves and the file names a version, else from
// where the command link resolves inside the prefix.
[[nodiscard]] PrefixInspection inspect_software_prefix(const std::string& prefix, const std::string& command);

// Every entry of the live tree beneath the handle must be recorded with the
// same kind, mode and payload; recorded entries that are gone are accepted.
// Answers the live entries in walk order. A recorded list that is not a
// stage entry list is the software store error; a live entry that differs
// is named, with the line that moves it aside into the prefix (after which
// the check accepts the tree), and a failed walk keeps its own error.
[[nodiscard]] Result<std::vector<TreeEntry>> check_recorded_tree(int directory, const std::vector<TreeEntry>& recorded,
                                                                 const TreePlace& place);

// Owned copies of the command and version that key a receipt row, both
// single-component names; else the software store error.
[[nodiscard]] Result<std::pair<std::string, std::string>> command_version_key(std::string_view command,
                                                                              std::string_view version);

}  // namespace vss::software
