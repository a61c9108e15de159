// Reading a file of a target whole: never through a link, never blocking on
// something that is not a regular file, never past a bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/fs/path_difference.hpp"
#include "setup_core/os/files.hpp"

namespace vss {

// The most a target file that this provider merges into or inspects may hold.
// It is the largest bundle this provider accepts: a file beyond it is none
// that the provider wrote, and reading it whole would only cost memory.
inline constexpr std::size_t kTargetFileByteLimit = std::size_t{64} << 20;

// Reads path (absolute, built on the canonical target) whole, never through
// a link at any component (ELOOP) and never blocking, refusing anything but
// a regular file and a size above kTargetFileByteLimit (EFBIG). The errno is
// the caller's to word; ENOENT means absent.
[[nodiscard]] inline os::OsResult<std::string> read_target_file(const std::string& path) {
  return os::read_file_without_links(path, kTargetFileByteLimit);
}

// The clause every refusal of an unreadable target file ends with. Each
// surface follows it with the command as its user types it, or words it
// for that surface (see name_the_same_command).
inline constexpr std::string_view kRunTheSameCommandAgain = "then run the same command again";

// The way on of a refusal that hands out a line to type: "{lead}:", the line
// on a line of its own, indented by two spaces, and kRunTheSameCommandAgain
// on the next, so that nothing follows the printed line where it stands.
[[nodiscard]] std::string way_on_with_line(std::string_view lead, std::string_view line);

// Where a person's entry at path is set aside: beside it, path.kept or
// path.kept-2, ..., under a name nothing holds yet, so a move there never
// lands inside a folder of that name.
[[nodiscard]] std::string kept_path_beside(const std::string& path);

// The line, as a person types it, that moves what stands at path (absolute)
// aside, to kept_path_beside(path): out of the way of a road that covers
// single files (a forward change), not of one that captures whole folders.
[[nodiscard]] std::string set_aside_line(const std::string& path);

// The line, as a person types it, that moves each entry (relative to
// target, sorted) out of every name this provider owns: the one way every
// refusal and report sets a person's entry aside. An entry at a top-level
// name is set aside beside itself (kept_path_beside); one inside a folder
// keeps its place beneath a new folder set beside the top one
// (agents/a.md to agents.kept/a.md), which no provider name covers and no
// capture or restore walks: a name beside it inside that folder would be
// met again.
[[nodiscard]] std::string move_out_of_owned_names_line(const std::string& target,
                                                       const std::vector<std::string>& paths);

// What path is, when reading it failed with os_error: "{path} is a
// directory", "is a FIFO", "cannot be read: permission denied", ... The entry
// is looked at without following a link and never opened.
[[nodiscard]] std::string describe_unreadable_target_file(const std::string& path, int os_error);

// The provider_unavailable refusal of an entry that stands in the way of a
// path a command must reach (difference.path relative to target): "{path}
// was replaced by a file", the `mv` line that moves that entry out of the
// owned names, ending with kRunTheSameCommandAgain.
[[nodiscard]] ProviderError entry_in_the_way_refusal(const std::string& target, const PathDifference& difference);

// Refuses the paths (relative to target) a command will write when anything
// but a folder stands where a folder on the way to one of them should be (a
// file, a FIFO, a device), naming that entry with entry_in_the_way_refusal.
// A link on the way passes: it is refused elsewhere in its own words. Looks
// at each folder once, without following a link, and opens nothing but
// folders.
[[nodiscard]] ProviderResult<void> check_ways_to_target_files(const std::string& target,
                                                              const std::vector<std::string>& paths);

// The provider_unavailable refusal of a target file (path, absolute,
// beneath target) that a command must read or replace and cannot (when a
// folder on its way is not one, the refusal of the entry standing there):
// what the entry is, that nothing was changed, and what to do (the `mv`
// line that moves it out of the owned names, as printed), ending with
// kRunTheSameCommandAgain.
[[nodiscard]] ProviderError unreadable_target_file(const std::string& target, const std::string& path,
                                                   int os_error);

// Whether the entry at path (absolute, beneath target), when there is one,
// is a file a command can capture and then replace: a regular file this
// process may open. A link, at path or on the way to it, passes: it is
// refused elsewhere in its own words. Anything else is refused with
// unreadable_target_file. Opens only a regular file (without blocking) and
// reads nothing.
[[nodiscard]] ProviderResult<void> check_target_file_readable(const std::string& target, const std::string& path);

// check_target_file_readable for each owned path of target that is no
// directory: a command measures them whole before it plans.
[[nodiscard]] ProviderResult<void> check_owned_files_readable(const std::string& target,
                                                              const std::vector<std::string>& owned);

// A refusal ending with kRunTheSameCommandAgain followed by ":" and the
// command on a line of its own, indented as way_on_with_line indents; any
// other refusal is returned as it is.
[[nodiscard]] ProviderError name_the_same_command(ProviderError error, std::string_view command);

}  // namespace vss
