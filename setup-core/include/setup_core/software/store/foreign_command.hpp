// What a command that changes bin/<command> refuses before its first change:
// a bin file set that it cannot take as the switch's own and has no way to
// keep aside. Each refusal names the paths, what stands there and the
// command that moves them out of bin, into a kept-aside folder of the prefix
// as an installation lays one out (<prefix>/.kept-<command>-<token>/bin/).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/software/store/operation_records.hpp"

namespace vss::software {

// Refuses, before anything is written, a change of bin/<command> while what
// stands there is not what the switch made nor a link leading beneath the
// prefix to the very executable the set names (a link to another version,
// outside the prefix or nowhere, a file, a folder, a FIFO...). The refusal
// names the path, what stands there and the command that moves it out with
// its two sidecars; `again` says what to do after that ("plan and apply
// the removal again"). With `exposing`, only a set that names that version
// is judged. A set that is absent or incomplete, or whose sidecars or tree
// fail, is not judged here.
[[nodiscard]] Status refuse_foreign_command(const std::string& prefix_path, const std::string& command,
                                            const std::optional<std::string>& exposing, std::string_view again);

// Refuses, before anything is written, a bin file set with one or two of its
// three names present (the command moved out and its two sidecars left, or
// the reverse): no switch leaves one outside its own pending work, and
// neither the switch nor a keep-aside can tell whose it is. The refusal names
// what stands and what is missing, and the command that moves what stands
// out of bin; `again` as above. A whole set whose version file or manifest
// is a link (never followed) is refused the same way, naming the link. Call it only while no operation, switch or
// removal of the prefix is pending, whose own steps leave such sets.
[[nodiscard]] Status refuse_incomplete_command(const std::string& prefix_path, const std::string& command,
                                               std::string_view again);

// The command that moves `names` of <prefix>/bin into a fresh kept-aside
// folder, laid out as an installation keeps a set aside: <kept>/bin/<names>.
[[nodiscard]] Result<std::string> move_out_of_bin_command(const std::string& prefix_path, const std::string& command,
                                                          const std::vector<std::string>& names);

inline constexpr std::string_view kRemoveAgain = "plan and apply the removal again";
inline constexpr std::string_view kInstallAgain = "plan and apply the installation again";
inline constexpr std::string_view kUpdateAgain = "plan and apply the update again";

// What to do once the refused path is out of the way, for a request of `kind`.
[[nodiscard]] inline std::string_view plan_again(IntentKind kind) {
  return kind == IntentKind::remove ? kRemoveAgain : kind == IntentKind::install ? kInstallAgain : kUpdateAgain;
}

}  // namespace vss::software
