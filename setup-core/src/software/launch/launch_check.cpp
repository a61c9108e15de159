#include "setup_core/software/launch/launch_check.hpp"

#include "setup_core/os/files.hpp"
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

Result<LaunchDirectories> open_launch_directories(const std::string& prefix_path) {
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto bin = open_child_directory(prefix->get(), "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (!*bin) return store_error();
  return LaunchDirectories{std::move(*prefix), std::move(**bin)};
}

Status check_directory_identities(const LaunchDirectories& directories, const Snapshot& snapshot) {
  auto root = os::stat_fd(directories.prefix.get());
  if (!root) return std::unexpected(software_store_error_from_os(root.error()));
  if (Identity{static_cast<std::uint64_t>(root->st_dev), static_cast<std::uint64_t>(root->st_ino)} !=
      snapshot.root_identity) {
    return store_error();
  }
  auto bin = read_handle_identity(directories.bin.get());
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (*bin != snapshot.bin_identity) return store_error();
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
  auto directories = open_launch_directories(prefix_path);
  if (!directories) return std::unexpected(std::move(directories.error()));
  if (auto same = check_directory_identities(*directories, snapshot); !same) return std::unexpected(same.error());
  if (!snapshot_entries_hold(snapshot, command)) return store_error();
  return directories;
}

}  // namespace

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
