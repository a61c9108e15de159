/*
 * Opens, checks and syncs directories by handle for the software store, and turns OS error numbers
 * into store errors that may say where they happened. An absolute path is opened by opening its
 * parent path-only, then opening only the last name beneath that handle. Identities read from
 * handles let callers confirm that a name still leads to the folder a record or a held handle
 * refers to, before they use or remove it. Tokens built from the process id, the wall clock and a
 * shared counter name fresh kept-aside folders. keep_aside_line turns such a folder into a shell
 * command that moves paths into it.
 */
#include "setup_core/software/store/directory_handles.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "setup_core/os/clock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_core/text/shell_word.hpp"
#include "store/held_file.hpp"

namespace vss::software {
namespace {

// Shared by every call in the process, so two tokens made in the same clock nanosecond still
// differ in their last part.
std::atomic<std::uint64_t> g_token_counter{0};

// The path split into its components, "." components after the first
// dropped and empty ones (doubled or trailing slashes) skipped.
std::vector<std::string> absolute_components(const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  // The "<=" lets the text after the final slash be taken once, even when it is empty. For
  // example, "//a/./b/" yields {"a", "b"}, while ".." is kept as written.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    components.push_back(std::move(component));
  }
  return components;
}

}  // namespace

RuntimeError software_store_error_from_os(int os_error) {
  return store::software_store_error(os::os_cause(os_error));
}

// Where is placed before the lead's closing ": ", so a lead of n bytes gains " at bin" at offset
// n-2. A message that does not start with the lead is left whole.
RuntimeError software_store_error_from_os(int os_error, std::string_view where) {
  RuntimeError error = store::software_store_error(os::os_cause(os_error));
  const std::string_view lead = store::kSoftwareSystemCallMessage;
  if (!where.empty() && error.message.starts_with(lead) && lead.ends_with(": ")) {
    error.message.insert(lead.size() - 2, " at " + std::string(where));
  }
  return error;
}

// No error number means success.
Status store_error_from_io(std::optional<int> os_error) {
  if (!os_error) return {};
  return std::unexpected(software_store_error_from_os(*os_error));
}

Result<os::UniqueFd> open_directory_path(const std::string& absolute_path) {
  // A relative path is refused. So is a path with no components ("/" alone) or one ending in "..",
  // because neither leaves a last name to open beneath a parent.
  if (absolute_path.empty() || absolute_path.front() != '/') return store_error();
  std::vector<std::string> components = absolute_components(absolute_path);
  if (components.empty() || components.back() == "..") return store_error();
  const std::string last = components.back();
  components.pop_back();
  // The parent is rebuilt from the kept components: "/opt/x" opens "/opt" and then "x", and "/x"
  // opens "/" and then "x".
  std::string parent_path = "/";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) parent_path += '/';
    parent_path += components[i];
  }
  auto parent = os::open_directory(os::kWorkingDirectory, parent_path, os::DirectoryHandle::path_only);
  if (!parent) return std::unexpected(software_store_error_from_os(parent.error()));
  auto opened = os::open_beneath(parent->get(), last, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(software_store_error_from_os(opened.error()));
  return std::move(*opened);
}

Result<std::optional<os::UniqueFd>> open_child_directory(int directory, const std::string& name) {
  auto opened = os::open_beneath(directory, name, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    // A missing child is an empty result, not an error; callers such as open_recorded_directory
    // decide what absence means.
    if (opened.error() == ENOENT) return std::optional<os::UniqueFd>();
    // A link in a folder's place is never followed; the refusal says so
    // rather than leaving "Not a directory" to explain it.
    auto standing = os::stat_at(directory, name, os::Follow::no);
    const bool link = standing && S_ISLNK(standing->st_mode);
    return std::unexpected(
        software_store_error_from_os(opened.error(), link ? name + " (a symbolic link, which is not followed)" : name));
  }
  // The opened handle is examined once, and a failure there is reported under the child's name.
  if (auto status = os::stat_fd(opened->get()); !status) {
    return std::unexpected(software_store_error_from_os(status.error(), name));
  }
  return std::optional<os::UniqueFd>(std::move(*opened));
}

Result<std::optional<os::UniqueFd>> open_prefix_if_present(const std::string& absolute_path) {
  auto opened = open_directory_path(absolute_path);
  if (opened) return std::optional<os::UniqueFd>(std::move(*opened));
  // Only a missing final name (ENOENT from examining the path itself) counts as absent. Any other
  // failure returns the open's own error, not this one's.
  auto looked_up = os::stat_at(os::kWorkingDirectory, absolute_path, os::Follow::no);
  if (!looked_up && looked_up.error() == ENOENT) return std::optional<os::UniqueFd>();
  return std::unexpected(std::move(opened.error()));
}

Result<Identity> read_handle_identity(int handle) {
  auto identity = store::read_fd_identity(handle);
  if (!identity) return std::unexpected(software_store_error_from_os(identity.error()));
  return *identity;
}

Status sync_directory_handle(int handle) { return sync_directory_handle(handle, {}); }

Status sync_directory_handle(int handle, std::string_view where) {
  // Syncing goes through a fresh read-only handle on "." beneath the given one, whatever flags
  // that handle was opened with.
  auto self = os::open_at(handle, ".", O_RDONLY | O_DIRECTORY);
  if (!self) return std::unexpected(software_store_error_from_os(self.error(), where));
  if (auto synced = os::sync_fd(self->get()); !synced) {
    return std::unexpected(software_store_error_from_os(synced.error(), where));
  }
  return {};
}

// Refused when the name is absent or leads to a folder with an identity other than the recorded
// one.
Result<os::UniqueFd> open_recorded_directory(int parent, const std::string& name, const Identity& identity) {
  auto child = open_child_directory(parent, name);
  if (!child) return std::unexpected(std::move(child.error()));
  if (!*child) return store_error();
  auto found = read_handle_identity((*child)->get());
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found != identity) return store_error();
  return std::move(**child);
}

// The name is removed only while it still is a directory with the held handle's identity. The
// check comes right before the unlink, so a folder put in its place is left alone.
Status remove_held_directory(int parent, const std::string& name, int held) {
  auto expected = read_handle_identity(held);
  if (!expected) return std::unexpected(std::move(expected.error()));
  auto named = os::stat_at(parent, name, os::Follow::no);
  if (!named) return std::unexpected(software_store_error_from_os(named.error()));
  if (!S_ISDIR(named->st_mode) || store::identity_of(*named) != *expected) {
    return store_error();
  }
  if (auto removed = os::unlink_at(parent, name, true); !removed) {
    return std::unexpected(software_store_error_from_os(removed.error()));
  }
  return {};
}

Result<bool> holds_no_entries(int folder) {
  // With a limit of one, E2BIG means more than one name, so the folder is not empty.
  auto entries = os::list_directory_at_most(folder, 1);
  if (!entries && entries.error() == E2BIG) return false;
  if (!entries) return std::unexpected(software_store_error_from_os(entries.error()));
  return entries->empty();
}

// For example, process 412 at 5000 ns with counter 0 gives "412-5000-0". A negative clock reading
// is refused.
Result<std::string> make_unique_token() {
  const std::uint64_t counter = g_token_counter.fetch_add(1);
  const std::int64_t nanoseconds = os::realtime_nanoseconds();
  if (nanoseconds < 0) return store_error();
  return std::to_string(os::process_id()) + "-" + std::to_string(nanoseconds) + "-" + std::to_string(counter);
}

Result<std::string> new_kept_folder_path(const std::string& prefix_path, std::string_view command) {
  auto token = make_unique_token();
  if (!token) return std::unexpected(std::move(token.error()));
  // The folder name starts with kKeptAsidePrefix, which the tree walk passes over at a prefix's
  // top when it is given an excluded name.
  return prefix_path + "/" + std::string(kKeptAsidePrefix) + std::string(command) + "-" + *token;
}

// Builds "mkdir -p FOLDER && mv -- P1 P2 FOLDER/", with each word shell-quoted. The "--" keeps a
// path that begins with '-' from being read as an option. Each call makes a new token, so each
// call names a new folder, and a non-empty within names a subfolder inside it.
Result<std::string> keep_aside_line(const std::string& prefix_path, std::string_view command,
                                    const std::vector<std::string>& paths, std::string_view within) {
  auto kept = new_kept_folder_path(prefix_path, command);
  if (!kept) return std::unexpected(std::move(kept.error()));
  const std::string folder = within.empty() ? *kept : *kept + "/" + std::string(within);
  std::string line = "mkdir -p " + text::shell_word(folder) + " && mv --";
  for (const std::string& path : paths) line += " " + text::shell_word(path);
  return line + " " + text::shell_word(folder + "/");
}

}  // namespace vss::software
