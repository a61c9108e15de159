// Switching the exposed command of a prefix to another version tree: the
// three entries of the bin file set are built under incoming names, recorded
// step by step in the preparation record, and renamed over their final names
// only when all three are complete. A later call with the same arguments
// finishes an interrupted switch; any disagreement between the record, the
// predecessor and the disk stops it and leaves everything where it is.
// REQUIRES: the caller holds the prefix writer lock for the whole call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"

namespace vss::software {

// ".{command}.incoming-{token}-{index}".
[[nodiscard]] std::string incoming_name(std::string_view command, std::string_view token, std::size_t index);

// Points <prefix>/bin/<command> at `executable_path` (<prefix>/<version>/<member>)
// and writes the version file and manifest of `version`, starting from the
// state `predecessor` recorded. On success the three entries equal their
// Expected values and no preparation record of the command remains; on
// failure nothing is undone, and a call with the same arguments resumes.
[[nodiscard]] Status expose_command(const std::string& executable_path, const std::string& command_path,
                                    std::string_view version, std::string_view command, const Snapshot& predecessor);

// As expose_command, with the manifest naming `executable_digest` ("sha256:"
// and 64 lowercase hex digits, as the version's receipt records it) rather
// than the digest the executable has now: a switch resumed over a tree that
// was changed since it was prepared writes what its preparation sealed.
[[nodiscard]] Status expose_recorded_command(const std::string& executable_path, const std::string& command_path,
                                             std::string_view version, std::string_view command,
                                             const Snapshot& predecessor, std::string_view executable_digest);

// The switch for `binding`: its stored record when one exists and fits the
// binding, else a new record (written before it is answered). The handles
// stay the caller's and must outlive the switch.
[[nodiscard]] Result<PendingSwitch> prepare_switch(const std::string& prefix_path, int prefix, int bin,
                                                   std::string_view command, const PreparationBinding& binding);

// Renames the three sealed incoming entries over their final names (command
// link, version file, manifest file), verifies them and deletes the record.
[[nodiscard]] Status commit_incoming_entries(PendingSwitch&& pending, const std::vector<SnapshotEntry>& predecessor);

// The final entry `index` must hold the predecessor's entry, exactly, the
// new entry (its sealed stamp, device and inode aside), or nothing; anything
// else is refused, naming it and the command that moves it out of bin.
[[nodiscard]] Status check_final_entry(const std::string& prefix_path, std::string_view command,
                                       const std::vector<SnapshotEntry>& predecessor, int bin, std::size_t index,
                                       const PrefixStamp& sealed);

}  // namespace vss::software
