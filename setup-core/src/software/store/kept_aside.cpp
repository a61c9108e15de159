/*
 * Moves bytes a person changed under a prefix into a kept-aside folder named by the installation
 * record, and moves them back; those bytes are the version tree, the command's bin files, or both.
 * Every move is a no-replace rename. It is checked first against the launch snapshot's stamps or
 * the recorded previous tree identity, and followed by syncs of the directories involved.
 * keep_aside_changed runs in the promoting phase, keep_remaining_bin_aside sweeps bin files still
 * standing, restore_kept_aside undoes both, and check_kept_aside_in_place only inspects.
 * check_version_unchanged compares a version's tree with its receipt and its bin set with the
 * installed command, and reports a change as a recovery-required error.
 */
#include "setup_core/software/store/kept_aside.hpp"

#include "setup_core/os/directories.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

// Mode for every kept-aside directory made here, both the top folder and its bin.
constexpr mode_t kKeptDirectoryMode = 0755;
constexpr const char* kKeptBin = "bin";

// A directory made beneath `parent` (the name must be free), then opened; a
// failed system call names `shown`, the new directory's path in the prefix.
Result<os::UniqueFd> make_kept_directory(int parent, const std::string& name, const std::string& shown) {
  // make_directory_at fails when the name already exists, so an earlier kept-aside folder is never
  // reused; its error is reported under `shown`, the path in the prefix, rather than the bare
  // name.
  if (auto made = os::make_directory_at(parent, name, kKeptDirectoryMode); !made) {
    return std::unexpected(software_store_error_from_os(made.error(), shown));
  }
  auto opened = open_child_directory(parent, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The open answered no directory right after it was made, meaning the name was taken away
  // between the two calls; this is reported as a store error.
  if (!*opened) return store_error();
  // Syncing the parent makes the new entry durable before anything is renamed into it.
  if (auto s = sync_directory_handle(parent); !s) return std::unexpected(std::move(s.error()));
  return std::move(**opened);
}

// Unlike a bare open_child_directory, a missing child here is a store error, not an empty answer.
Result<os::UniqueFd> open_present_directory(int parent, const std::string& name) {
  auto opened = open_child_directory(parent, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return store_error();
  return std::move(**opened);
}

// The entry `name` beneath `directory` is the one the launch snapshot
// stamped (moving keeps device, inode, times and content).
Status check_recorded_entry(int directory, const SnapshotEntry& recorded, std::size_t index) {
  // kBinFileCaps[index] is the cap for the snapshot entry at the same position, so entry order
  // must match bin_file_names.
  auto live = file_stamp(directory, recorded.first, kBinFileCaps[index]);
  if (!live) return std::unexpected(std::move(live.error()));
  // Fails when the entry is gone, when the snapshot holds no stamp for it, or when the stamps
  // differ.
  if (!*live || !recorded.second || !same_stamp(**live, *recorded.second)) return store_error();
  return {};
}

Status check_launch_names(const InstallationRecord& record) {
  // The snapshot must list exactly kBinFileCount names, in the order bin_file_names gives for this
  // command; every loop here indexes entries and caps by that position.
  const BinFileNames names = bin_file_names(record.command);
  if (record.launch.entries.size() != kBinFileCount) return store_error();
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    if (record.launch.entries[index].first != names[index]) return store_error();
  }
  return {};
}

// Moves the snapshot's bin files from prefix/bin into a newly made kept/bin. Each file is checked
// just before its own rename, so a mismatch found partway leaves the earlier files already in
// kept/bin.
Status move_bin_aside(const InstallationRecord& record, int prefix, int kept, const std::string& kept_name) {
  if (auto s = check_launch_names(record); !s) return s;
  auto bin = open_present_directory(prefix, "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  auto kept_bin = make_kept_directory(kept, kKeptBin, kept_name + "/" + kKeptBin);
  if (!kept_bin) return std::unexpected(std::move(kept_bin.error()));
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    const SnapshotEntry& entry = record.launch.entries[index];
    if (auto s = check_recorded_entry(bin->get(), entry, index); !s) return s;
    if (auto moved = os::rename_at_noreplace(bin->get(), entry.first, kept_bin->get(), entry.first); !moved) {
      return std::unexpected(software_store_error_from_os(moved.error(), "bin/" + entry.first));
    }
  }
  // The destination is synced before the source, so the files are durable in kept/bin before their
  // removal from bin is.
  if (auto s = sync_directory_handle(kept_bin->get()); !s) return s;
  return sync_directory_handle(bin->get());
}

Status move_bin_back(const InstallationRecord& record, int prefix, int kept) {
  auto kept_bin = open_child_directory(kept, kKeptBin);
  if (!kept_bin) return std::unexpected(std::move(kept_bin.error()));
  // No kept/bin means none of the bin set was kept aside, which is success.
  if (!*kept_bin) return {};
  if (auto s = check_launch_names(record); !s) return s;
  auto bin = open_present_directory(prefix, "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    const SnapshotEntry& entry = record.launch.entries[index];
    auto there = file_stamp((*kept_bin)->get(), entry.first, kBinFileCaps[index]);
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) {
      // Not moved yet, it still stands in `bin`; gone from both, it went
      // with a bin the person deleted, which was theirs to do.
      auto standing = file_stamp(bin->get(), entry.first, kBinFileCaps[index]);
      if (!standing) return std::unexpected(std::move(standing.error()));
      // A file still in bin must be the snapshot's own; a file missing from both places is
      // accepted.
      if (*standing && (!entry.second || !same_stamp(**standing, *entry.second))) return store_error();
      continue;
    }
    // A file found in kept/bin must match its snapshot stamp before it goes back; the no-replace
    // rename then fails if bin already holds that name.
    if (!entry.second || !same_stamp(**there, *entry.second)) return store_error();
    if (auto moved = os::rename_at_noreplace((*kept_bin)->get(), entry.first, bin->get(), entry.first); !moved) {
      return store_os_error(moved.error());
    }
  }
  if (auto s = sync_directory_handle(bin->get()); !s) return s;
  // What a person put beside the set is theirs, and keeps the folder.
  auto emptied = holds_no_entries((*kept_bin)->get());
  if (!emptied) return std::unexpected(std::move(emptied.error()));
  // Something besides the moved files remains, so kept/bin stays and the call still succeeds.
  if (!*emptied) return {};
  if (auto s = remove_held_directory(kept, kKeptBin, (*kept_bin)->get()); !s) return s;
  return sync_directory_handle(kept);
}

}  // namespace

// Only the stamp and incomplete steps count as not changing the bin entries; every other fault
// step does.
bool bin_entries_changed(const InstalledCommandFault& fault) {
  return fault.step != InstalledCommandStep::stamp && fault.step != InstalledCommandStep::incomplete;
}

Result<bool> tree_differs_from_receipt(const Receipt& receipt, int directory) {
  auto identity = read_handle_identity(directory);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // A different identity answers true at once, without hashing; an equal identity goes on to a
  // full digest of the tree compared with the receipt's.
  if (*identity != receipt.tree_identity) return true;
  auto digest = stage_digest_of_tree(directory);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return *digest != receipt.tree_digest;
}

Status keep_aside_changed(const Installation& installation) {
  const InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  // Only a record with a kept-aside plan, in the promoting phase, may move bytes aside.
  if (!record.kept_aside || record.phase != StagePhase::promoting) return store_error();
  const KeptAside& kept = *record.kept_aside;
  // The kept folder sits at the prefix top under kept.name and must not exist yet.
  auto directory = make_kept_directory(prefix, kept.name, kept.name);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (kept.tree) {
    if (!record.previous_identity) return store_error();
    // The version tree is renamed whole into the kept folder; previous_identity is required first
    // so that the moved tree can be checked against it.
    if (auto moved = os::rename_at_noreplace(prefix, record.version, directory->get(), record.version); !moved) {
      return store_os_error(moved.error());
    }
    // Opening the moved tree against previous_identity checks it is the recorded directory; the
    // handle is not used further.
    auto tree = open_recorded_directory(directory->get(), record.version, *record.previous_identity);
    if (!tree) return std::unexpected(std::move(tree.error()));
  }
  if (kept.bin) {
    if (auto s = move_bin_aside(record, prefix, directory->get(), kept.name); !s) return s;
  }
  // The kept folder is synced before the prefix, so the tree's new parent is durable before its
  // old one.
  if (auto s = sync_directory_handle(directory->get(), kept.name); !s) return s;
  return sync_directory_handle(prefix);
}

// Moves the snapshot's bin files that still stand in bin into the kept folder's bin. Every
// standing file is checked against its stamp before any is moved; the kept folder and its bin are
// opened if present and made if not.
Status keep_remaining_bin_aside(const Installation& installation) {
  const InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  if (!record.kept_aside || !record.kept_aside->bin) return {};
  if (auto s = check_launch_names(record); !s) return s;
  auto bin = open_present_directory(prefix, "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  std::vector<std::size_t> standing;
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    const SnapshotEntry& entry = record.launch.entries[index];
    auto live = file_stamp(bin->get(), entry.first, kBinFileCaps[index]);
    if (!live) return std::unexpected(std::move(live.error()));
    // A file already gone from bin is skipped; only present files are checked and collected.
    if (!*live) continue;
    if (!entry.second || !same_stamp(**live, *entry.second)) return store_error();
    standing.push_back(index);
  }
  // With nothing left standing, no folder is opened or made.
  if (standing.empty()) return {};
  auto directory = open_child_directory(prefix, record.kept_aside->name);
  if (!directory) return std::unexpected(std::move(directory.error()));
  os::UniqueFd kept;
  if (*directory) {
    kept = std::move(**directory);
  } else {
    auto made = make_kept_directory(prefix, record.kept_aside->name, record.kept_aside->name);
    if (!made) return std::unexpected(std::move(made.error()));
    kept = std::move(*made);
  }
  auto kept_bin = open_child_directory(kept.get(), kKeptBin);
  if (!kept_bin) return std::unexpected(std::move(kept_bin.error()));
  os::UniqueFd into;
  if (*kept_bin) {
    into = std::move(**kept_bin);
  } else {
    auto made = make_kept_directory(kept.get(), kKeptBin, record.kept_aside->name + "/" + kKeptBin);
    if (!made) return std::unexpected(std::move(made.error()));
    into = std::move(*made);
  }
  for (const std::size_t index : standing) {
    const std::string& name = record.launch.entries[index].first;
    if (auto moved = os::rename_at_noreplace(bin->get(), name, into.get(), name); !moved) {
      return std::unexpected(software_store_error_from_os(moved.error(), "bin/" + name));
    }
  }
  // The destination is synced first, then bin, then the prefix, which may have gained the kept
  // folder.
  if (auto s = sync_directory_handle(into.get(), record.kept_aside->name + "/" + kKeptBin); !s) return s;
  if (auto s = sync_directory_handle(bin->get()); !s) return s;
  return sync_directory_handle(prefix);
}

// Undoes keep_aside_changed: bin files first, then the tree, and last the kept folder if it is
// left empty. No kept-aside plan, or no folder in the prefix, is success.
Status restore_kept_aside(const Installation& installation) {
  const InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  if (!record.kept_aside) return {};
  const KeptAside& kept = *record.kept_aside;
  auto directory = open_child_directory(prefix, kept.name);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (!*directory) return {};
  const int held = (*directory)->get();
  if (kept.bin) {
    if (auto s = move_bin_back(record, prefix, held); !s) return s;
  }
  if (kept.tree) {
    auto tree = open_child_directory(held, record.version);
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (*tree) {
      auto identity = read_handle_identity((*tree)->get());
      if (!identity) return std::unexpected(std::move(identity.error()));
      // A tree still in the kept folder must carry the recorded previous identity.
      if (!record.previous_identity || *identity != *record.previous_identity) return store_error();
      // The tree's handle is closed before the tree is renamed back to prefix/version; the
      // no-replace rename fails if that name is taken.
      tree->reset();
      if (auto moved = os::rename_at_noreplace(held, record.version, prefix, record.version); !moved) {
        return store_os_error(moved.error());
      }
      if (auto s = sync_directory_handle(held); !s) return s;
    }
  }
  // What a person put into the kept-aside folder is theirs: the folder
  // stays in the prefix with it.
  auto emptied = holds_no_entries(held);
  if (!emptied) return std::unexpected(std::move(emptied.error()));
  // Anything left, such as a person's files or a kept bin that stayed, keeps the folder in place.
  if (!*emptied) return {};
  if (auto s = remove_held_directory(prefix, kept.name, held); !s) return s;
  directory->reset();
  return sync_directory_handle(prefix);
}

// Inspects without moving anything. A missing folder or a missing tree passes, but a tree present
// there must carry the previous identity; the kept bin files are not examined.
Status check_kept_aside_in_place(const Installation& installation) {
  const InstallationRecord& record = installation.record;
  if (!record.kept_aside) return {};
  const KeptAside& kept = *record.kept_aside;
  // The kept bytes are the user's: deleting them, or any part, is theirs to
  // do. What still stands must be what was moved there.
  auto directory = open_child_directory(installation.prefix.get(), kept.name);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (!*directory) return {};
  if (kept.tree) {
    // With a kept tree planned, previous_identity must be recorded even when the tree is gone.
    if (!record.previous_identity) return store_error();
    auto tree = open_child_directory((*directory)->get(), record.version);
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (*tree) {
      auto identity = read_handle_identity((**tree).get());
      if (!identity) return std::unexpected(std::move(identity.error()));
      if (*identity != *record.previous_identity) return store_error();
    }
  }
  return {};
}

RuntimeError changed_version_error(const std::string& prefix_path, const std::string& version,
                                   std::string_view then) {
  // `then` is appended right before the final period with no separator added.
  return RuntimeError{RuntimeErrorKind::recovery_required,
                      version + " under " + prefix_path +
                          " is not what software_install recorded (its tree or the command in bin was changed); "
                          "no effect was made. Run software_install of " +
                          version + " again, which keeps the changed bytes aside and puts the pinned bytes back" +
                          std::string(then) + "."};
}

Status check_version_unchanged(const std::string& prefix_path, const std::string& command,
                               const std::string& version, std::string_view then) {
  auto prefix = open_prefix_if_present(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // No prefix at the path means nothing can have changed.
  if (!*prefix) return {};
  const int handle = (*prefix)->get();
  bool changed = false;
  {
    // Handles opened in this block close at its end, before bin is inspected. The tree is compared
    // only when both it and its receipt exist; either missing counts as unchanged.
    auto tree = open_child_directory(handle, version);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto receipt = load_receipt(handle, command, version);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    if (*tree && *receipt) {
      auto differs = tree_differs_from_receipt(**receipt, (*tree)->get());
      if (!differs) return std::unexpected(std::move(differs.error()));
      changed = *differs;
    }
  }
  // Bin is inspected only when the tree looked unchanged. It counts as changed only when
  // inspection failed with a bin-entry fault that does not name another version; an absent bin
  // counts as unchanged.
  if (!changed) {
    auto bin = open_child_directory(handle, "bin");
    if (!bin) return std::unexpected(std::move(bin.error()));
    if (*bin) {
      auto installed = inspect_installed_command(prefix_path, handle, (*bin)->get(), command);
      changed = !installed && bin_entries_changed(installed.error()) &&
                !fault_names_other_version(installed.error(), version);
    }
  }
  if (changed) return std::unexpected(changed_version_error(prefix_path, version, then));
  return {};
}

}  // namespace vss::software
