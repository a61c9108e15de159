#include "setup_core/software/launch/launch_check.hpp"

#include <sys/stat.h>

#include <optional>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_core/text/utf8.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

struct LaunchDirectories {
  os::UniqueFd prefix;
  os::UniqueFd bin;
};

// bin is gone or is another folder than the one the snapshot was taken of:
// named, with the line that puts the recorded folder back where it is still
// in the prefix (what stands at bin now is kept aside beside it), or else
// the line that moves aside what stands there, for the operation to make
// bin again.
Status replaced_bin_error(int prefix, const std::string& prefix_path, std::string_view command,
                          const Snapshot& snapshot, bool bin_present) {
  const std::optional<std::string> found = find_folder_in_prefix(prefix, snapshot.bin_identity);
  const std::string bin = prefix_path + "/bin";
  std::string message = bin + (bin_present ? " is another folder than the one that stood there when this software "
                                             "operation looked at it"
                                           : " is gone since this software operation looked at it");
  if (!found && bin_present) return bin_made_again_error(prefix_path, command);
  if (!found) {
    return runtime_error(RuntimeErrorKind::recovery_required,
                         message + ", and that folder is no longer in " + prefix_path +
                             "; nothing was written. The operation goes on only in that folder: put it back at " +
                             bin + ", then run the same command again");
  }
  const std::string earlier = prefix_path + "/" + *found;
  std::string line;
  if (bin_present) {
    auto kept = keep_aside_line(prefix_path, command, {bin});
    if (!kept) return std::unexpected(std::move(kept.error()));
    line = *kept + " && ";
  }
  line += "mv -- " + text::shell_word(earlier) + " " + text::shell_word(bin);
  return runtime_error(RuntimeErrorKind::recovery_required,
                       message + "; that folder is now " + earlier + " and nothing was written. Put it back" +
                           (bin_present ? " with what stands at bin now kept aside" : std::string()) +
                           ", then run the same command again, which goes on from there: " + line);
}

Result<LaunchDirectories> open_launch_directories(const Snapshot& snapshot, const std::string& prefix_path,
                                                  std::string_view command) {
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto bin = open_child_directory(prefix->get(), "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (!*bin) {
    auto refused = replaced_bin_error(prefix->get(), prefix_path, command, snapshot, false);
    return std::unexpected(std::move(refused.error()));
  }
  return LaunchDirectories{std::move(*prefix), std::move(**bin)};
}

Status check_directory_identities(const LaunchDirectories& directories, const Snapshot& snapshot,
                                  const std::string& prefix_path, std::string_view command) {
  auto root = os::stat_fd(directories.prefix.get());
  if (!root) return std::unexpected(software_store_error_from_os(root.error()));
  if (store::identity_of(*root) !=
      snapshot.root_identity) {
    return runtime_error(RuntimeErrorKind::recovery_required,
                         prefix_path + " is another folder than the one this software operation began in (it was "
                                       "replaced or copied since); nothing was written. Put that folder back at " +
                             prefix_path + ", then run the same command again");
  }
  auto bin = read_handle_identity(directories.bin.get());
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (*bin != snapshot.bin_identity) {
    return replaced_bin_error(directories.prefix.get(), prefix_path, command, snapshot, true);
  }
  return {};
}

// Three entries named as the set of `command`, in index order, all stamped
// or none, and no stamp that the set could not hold.
bool snapshot_entries_hold(const Snapshot& snapshot, std::string_view command) {
  if (snapshot.entries.size() != kBinFileCount) return false;
  std::size_t stamped = 0;
  for (const SnapshotEntry& entry : snapshot.entries) stamped += entry.second ? 1 : 0;
  if (stamped != 0 && stamped != kBinFileCount) return false;
  const BinFileNames names = bin_file_names(command);
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    const auto& [name, stamp] = snapshot.entries[index];
    if (name != names[index]) return false;
    if (stamp && malformed_bin_stamp(kBinFileCaps[index], index, *stamp)) return false;
  }
  return true;
}

// The prefix and its `bin`, opened by path and found to be the directories
// and the set the Snapshot describes.
Result<LaunchDirectories> open_checked_directories(const Snapshot& snapshot, const std::string& prefix_path,
                                                   std::string_view command) {
  auto directories = open_launch_directories(snapshot, prefix_path, command);
  if (!directories) return std::unexpected(std::move(directories.error()));
  if (auto same = check_directory_identities(*directories, snapshot, prefix_path, command); !same) {
    return std::unexpected(same.error());
  }
  if (!snapshot_entries_hold(snapshot, command)) return store_error();
  return directories;
}

}  // namespace

Status bin_made_again_error(const std::string& prefix_path, std::string_view command) {
  const std::string bin = prefix_path + "/bin";
  // bin holds only this program's own set: the operation makes it again
  // where nothing stands, so what stands there now is moved aside.
  auto kept = keep_aside_line(prefix_path, command, {bin});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return runtime_error(RuntimeErrorKind::recovery_required,
                       bin + " is another folder than the one that stood there when this software operation looked "
                             "at it, and that folder is no longer in " +
                           prefix_path +
                           "; nothing was written. Move what stands there now aside (it stays in the prefix), "
                           "then run the same command again, which makes bin again: " +
                           *kept);
}

// How many names of the prefix are looked through for the folder that
// stood at bin; a prefix holds a few version trees and kept-aside folders.
constexpr std::size_t kPrefixNamesLooked = 4096;

// The name under the prefix of the folder whose identity is `recorded`, when
// it is still there (the person renamed bin rather than removing it).
// A prefix that cannot be listed is looked through no further: the refusal
// then says the folder is not found.
std::optional<std::string> find_folder_in_prefix(int prefix, const Identity& recorded) {
  auto names = os::list_directory_at_most(prefix, kPrefixNamesLooked);
  if (!names) return std::nullopt;
  for (const os::DirectoryEntry& entry : *names) {
    if (text::holds_control_character(entry.name)) continue;
    auto st = os::stat_at(prefix, entry.name, os::Follow::no);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    if (store::identity_of(*st) == recorded) {
      return entry.name;
    }
  }
  return std::nullopt;
}

Status check_launch(const Snapshot& snapshot, const std::string& prefix_path, std::string_view command) {
  auto directories = open_checked_directories(snapshot, prefix_path, command);
  if (!directories) return std::unexpected(std::move(directories.error()));
  return {};
}

Status observe_and_check_launch(const Snapshot& snapshot, const std::string& prefix_path, std::string_view command) {
  // The entries are stamped beneath the very handles whose identities were
  // just checked, so no re-created prefix can slip in between.
  auto directories = open_checked_directories(snapshot, prefix_path, command);
  if (!directories) return std::unexpected(std::move(directories.error()));
  directories->prefix.reset();
  for (std::size_t index = 0; index < snapshot.entries.size(); ++index) {
    const auto& [name, recorded] = snapshot.entries[index];
    auto live = file_stamp(directories->bin.get(), name, kBinFileCaps[index]);
    if (!live) return std::unexpected(std::move(live.error()));
    if (live->has_value() != recorded.has_value()) return store_error();
    if (*live && !same_stamp(**live, *recorded)) return store_error();
  }
  return {};
}

}  // namespace vss::software
