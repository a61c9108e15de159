// Pointing a prefix's exposed command back at a version tree it still
// holds: the version and everything established about it (its receipt's
// member and digest, the state of `bin` before), checked before and after
// the switch. No tree is created, moved or removed.
// REQUIRES: the caller holds the prefix writer lock for every call here.
#pragma once

#include <string>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/exposure/prefix_stamp.hpp"
#include "setup_core/software/store/switch_record.hpp"

namespace vss::software {

struct RollbackTarget {
  std::string prefix_path;
  std::string command;
  std::string version;
  std::string member;          // the executable inside the version tree, from its receipt
  std::string receipt_digest;  // digest_receipt of that receipt when the target was built
  Snapshot predecessor;        // the bin file set just before the switch
  os::UniqueFd prefix;         // owned; closed when the target is dropped
};

// <prefix path>/bin/<command>.
[[nodiscard]] std::string bin_command_path(const RollbackTarget& target);

// The switch row a caller writes before the switch: schema 1 and the
// target's command, version, member, receipt digest and predecessor.
[[nodiscard]] SwitchRecord switch_record_of(const RollbackTarget& target);

// The target of an interrupted rollback, rebuilt from its switch row over a
// fresh prefix handle. A row of another schema or command is the software
// store error; its values are judged by verify_installed_version.
[[nodiscard]] Result<RollbackTarget> rollback_target_from_record(const std::string& prefix_path,
                                                                 os::UniqueFd prefix, const SwitchRecord& record);

// The handle and the path are still the same prefix, the predecessor passes
// the launch check, the version's receipt is the one digested and names the
// member, and the version tree is the receipt's (identity and stage digest).
// Every failed comparison is the software store error.
[[nodiscard]] Status verify_installed_version(const RollbackTarget& target);

// Verifies, switches the command to <prefix>/<version>/<member> from the
// predecessor (resumable), verifies again, deletes the command's switch row
// and syncs the prefix. On failure the switch row stays; a failure before
// the switch leaves `bin` untouched. The target is dropped on every path.
// A switch resumed from its preparation goes on over a version tree changed
// since it was prepared (what it writes was sealed then): the answer is the
// words naming that change, none when the tree is the receipt's.
[[nodiscard]] Result<std::optional<std::string>> rollback_to_version(RollbackTarget&& target);

}  // namespace vss::software
