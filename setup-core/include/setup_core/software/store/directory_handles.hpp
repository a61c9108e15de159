// Directory handles of a prefix, re-checked by device and inode, and the
// unique token of an operation's temporary names. Every failure here is the
// software store error; a failed system call travels as its cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::software {

using store::Identity;

// The software store error with the system error as its cause, worded as
// store::software_store_error words a system call's failure.
[[nodiscard]] RuntimeError software_store_error_from_os(int os_error);
// The same, naming the entry (relative to the directory it was reached
// beneath) where the call failed: "...failed at {}: {}; ..."; an empty
// `where` names none.
[[nodiscard]] RuntimeError software_store_error_from_os(int os_error, std::string_view where);
// None: success; an errno: the software store error with that cause.
[[nodiscard]] Status store_error_from_io(std::optional<int> os_error);

// Opens an absolute path that ends in a normal component: its parent by path
// (path-only), then the last component beneath the parent, as a readable
// directory, never through a link.
[[nodiscard]] Result<os::UniqueFd> open_directory_path(const std::string& absolute_path);

// The child directory `name` of a handle, readable, not through a link and
// never outside the parent; nullopt when the child is missing.
[[nodiscard]] Result<std::optional<os::UniqueFd>> open_child_directory(int directory, const std::string& name);

// The prefix directory; nullopt only when nothing stands at the path (a
// dangling link counts as present and gives the opening failure).
[[nodiscard]] Result<std::optional<os::UniqueFd>> open_prefix_if_present(const std::string& absolute_path);

[[nodiscard]] Result<Identity> read_handle_identity(int handle);

// fsync of the directory behind the handle (through a fresh "." handle, so a
// path-only handle works too).
[[nodiscard]] Status sync_directory_handle(int handle);
// The same; a failure names `where`, the directory's path in the prefix
// (none when empty).
[[nodiscard]] Status sync_directory_handle(int handle, std::string_view where);

// The child directory that must still be the object recorded as `identity`;
// a missing or different child is the software store error.
[[nodiscard]] Result<os::UniqueFd> open_recorded_directory(int parent, const std::string& name,
                                                           const Identity& identity);

// Removes the empty directory `name` of `parent` only while that name still
// refers to the held directory (device and inode); anything else there is
// the software store error and is left alone.
[[nodiscard]] Status remove_held_directory(int parent, const std::string& name, int held);

// Whether the folder behind the handle holds no entry; the listing stops at
// the second name, so a large folder is never read whole.
[[nodiscard]] Result<bool> holds_no_entries(int folder);

// "{pid}-{wall-clock nanoseconds}-{counter}": unique within the process even
// for two calls in one nanosecond. A clock before the epoch is refused.
[[nodiscard]] Result<std::string> make_unique_token();

// "{prefix_path}/.kept-{command}-{token}": a folder no name of the prefix
// holds yet, for a printed line to make and move what stands in the way
// into, so that it stays in the prefix.
[[nodiscard]] Result<std::string> new_kept_folder_path(const std::string& prefix_path, std::string_view command);

// "mkdir -p K && mv -- X… K/": the printed line that moves `paths` into a new
// kept-aside folder K of the prefix (into K/{within} when `within` is given),
// each path a shell word.
[[nodiscard]] Result<std::string> keep_aside_line(const std::string& prefix_path, std::string_view command,
                                                  const std::vector<std::string>& paths, std::string_view within = {});

}  // namespace vss::software
