/*
 * Finishes an installation whose new version is already promoted. It re-verifies the promoted
 * version and any quarantined previous tree, writes the version's receipt, deletes the quarantined
 * tree entry by entry, and then either clears the installation record or completes the software
 * operation that owned it. Before unlinking each recorded entry, deletion observes it again and
 * reaches its parent by handle, one component at a time. The receipt is written before anything of
 * the previous tree is removed, and each removal is followed by a sync of the directory it was
 * removed from.
 */
#include "setup_core/software/store/finish_installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "setup_core/os/clock.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/prefix/inspection.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/operation_records.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/text/utf8.hpp"
#include "store/held_file.hpp"

namespace vss::software {
namespace {


// The path's parent components and its last one; nullopt unless it ends in
// a normal component below the root.
struct SplitPath {
  std::vector<std::string> parents;
  std::string name;
};
std::optional<SplitPath> split_entry_path(const std::string& path) {
  SplitPath split;
  std::size_t start = 0;
  // Testing start <= size reads the text after the last slash once; a trailing slash yields an
  // empty component, which is skipped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(start, slash - start);
    start = slash + 1;
    // Empty and "." components are skipped, so "a/./b//c" gives parents {"a","b"} and name "c"; a
    // ".." anywhere refuses the whole path rather than climbing.
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    split.parents.push_back(std::move(component));
  }
  // A path made only of empty and "." components names the root itself and is refused.
  if (split.parents.empty()) return std::nullopt;
  split.name = std::move(split.parents.back());
  split.parents.pop_back();
  return split;
}

// The same object, size, modification time and permission bits as before.
bool unchanged_since(const struct stat& before, const struct stat& now, std::uint32_t mode) {
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, and these must equal
  // the recorded mode exactly.
  return now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size == before.st_size &&
         same_modification_time(before, now) && (now.st_mode & 07777) == mode;
}

// Re-observes one recorded entry beneath `walking` and deletes it.
Status remove_recorded_entry(int walking, const std::string& name, const TreeEntry& entry) {
  // Follow::no, so a link is judged as the link itself and never as its target.
  auto before = os::stat_at(walking, name, os::Follow::no);
  if (!before) return store_os_error(before.error());
  // Permission bits are checked first, for every kind, before the kind itself.
  if ((before->st_mode & 07777) != entry.mode) return store_error();
  switch (entry.kind) {
    case EntryKind::file: {
      if (!S_ISREG(before->st_mode)) return store_error();
      auto observed = observe_exposure(walking, name);
      if (!observed) return std::unexpected(exposure_to_store_error(observed.error()));
      // The observed digest carries a "sha256:" prefix that the recorded payload lacks.
      if (observed->digest != "sha256:" + entry.payload) return store_error();
      break;
    }
    case EntryKind::link: {
      if (!S_ISLNK(before->st_mode)) return store_error();
      auto target = os::read_link_at(walking, name);
      if (!target) return store_os_error(target.error());
      // The link target must be valid UTF-8 and equal the recorded payload byte for byte.
      if (!text::is_valid_utf8(*target) || *target != entry.payload) return store_error();
      break;
    }
    case EntryKind::directory: {
      if (!S_ISDIR(before->st_mode)) return store_error();
      auto directory = os::open_at(walking, name, O_RDONLY | O_DIRECTORY);
      if (!directory) return store_os_error(directory.error());
      auto identity = read_handle_identity(directory->get());
      if (!identity) return std::unexpected(std::move(identity.error()));
      // The opened directory must be the very object the stat saw, so a directory swapped in
      // between is not removed.
      if (*identity != store::identity_of(*before)) return store_error();
      // Directories return here through remove_held_directory with the held handle; the second
      // stat and the unlink below apply to files and links only.
      return remove_held_directory(walking, name, directory->get());
    }
  }
  // A second stat after the content check refuses an entry that was replaced or rewritten while it
  // was being read.
  auto after = os::stat_at(walking, name, os::Follow::no);
  if (!after) return store_os_error(after.error());
  if (!unchanged_since(*before, *after, entry.mode)) return store_error();
  if (auto removed = os::unlink_at(walking, name); !removed) {
    return std::unexpected(software_store_error_from_os(removed.error(), name));
  }
  return {};
}

}  // namespace

Status expose_installed_version(const Installation& installation, const ExposeCommand& expose) {
  const InstallationRecord& record = installation.record;
  // For prefix /p, version 1.2 and member tool/run, the executable is /p/1.2/tool/run and the
  // command is /p/bin/ followed by the command name.
  const std::string executable = installation.prefix_path + "/" + record.version + "/" + record.member;
  const std::string command = installation.prefix_path + "/bin/" + record.command;
  return expose(executable, command, record.version, record.command, exposure_predecessor(record));
}

Result<std::optional<os::UniqueFd>> open_quarantined_previous(const Installation& installation) {
  const InstallationRecord& record = installation.record;
  auto quarantine = open_child_directory(installation.prefix.get(), record.quarantine);
  if (!quarantine) return std::unexpected(std::move(quarantine.error()));
  // When no quarantine directory stands, there is no previous tree left to remove, and that is not
  // an error.
  if (!*quarantine) return std::optional<os::UniqueFd>();
  auto identity = read_handle_identity((*quarantine)->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  // A standing quarantine must be the recorded previous tree by identity, and its recorded entry
  // list must be present to check it and later delete it.
  if (!record.previous_identity || *record.previous_identity != *identity || !record.previous_entries) {
    return store_error();
  }
  // check_recorded_tree compares the quarantine with the recorded entries before the handle is
  // handed back.
  auto checked = check_recorded_tree((*quarantine)->get(), *record.previous_entries,
                                     TreePlace{installation.prefix_path, record.command, record.quarantine});
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(*quarantine);
}

Status write_installation_receipt(int prefix, std::string_view command, std::string_view version,
                                  std::string_view member, std::string_view artifact_sha256,
                                  std::string_view sealed_digest, const Identity& tree_identity,
                                  FileStampMemo* sealed_files) {
  auto directory = open_child_directory(prefix, std::string(version));
  if (!directory) return std::unexpected(std::move(directory.error()));
  // The version directory must stand; its absence is an error, not a reason to write an empty
  // receipt.
  if (!*directory) return store_error();
  auto observed = observe_stage_digest((*directory)->get(), sealed_files);
  if (!observed) return std::unexpected(std::move(observed.error()));
  auto identity = read_handle_identity((*directory)->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Before a receipt is written, the promoted tree must match the stage by identity and by digest,
  // and the artifact hash must be a sha256 digest.
  if (*identity != tree_identity || !is_sha256_digest(artifact_sha256) || observed->digest != sealed_digest) {
    return store_error();
  }
  auto root = read_handle_identity(prefix);
  if (!root) return std::unexpected(std::move(root.error()));
  // The receipt keeps the entries just observed, the prefix's own identity and the tree identity;
  // check_tree_identity later compares a tree against the latter and the digest.
  Receipt receipt{1,
                  std::string(command),
                  std::string(version),
                  std::string(member),
                  std::string(artifact_sha256),
                  std::string(sealed_digest),
                  std::move(observed->entries),
                  *root,
                  tree_identity};
  auto key = command_version_key(command, version);
  // The store key is derived from command and version, and a failure to derive it stops the write.
  if (!key) return std::unexpected(std::move(key.error()));
  return put_receipt_record(prefix, RecordKey::receipt(key->first, key->second), receipt);
}

Status remove_recorded_tree(int root, const std::vector<TreeEntry>& recorded, const TreePlace& place,
                            std::int64_t budget_nanoseconds) {
  // The live entry list comes from check_recorded_tree, so deletion begins only if the tree still
  // matches its record.
  auto live = check_recorded_tree(root, recorded, place);
  if (!live) return std::unexpected(std::move(live.error()));
  const std::int64_t start = os::monotonic_nanoseconds();
  // Entries are visited from the last down to index 1; index 0 is never removed here, and
  // finish_installation removes the quarantine directory itself afterwards.
  for (std::size_t i = live->size(); i-- > 1;) {
    const TreeEntry& entry = (*live)[i];
    const std::int64_t now = os::monotonic_nanoseconds();
    // The budget counts from the first entry; while the monotonic clock has not moved past start,
    // the check is skipped.
    if (now > start && now - start > budget_nanoseconds) return store_error();
    // Each entry starts from a fresh duplicate of the root handle, so walking down one entry's
    // parents never moves the root handle.
    auto walking = os::duplicate_fd(root, 3);
    if (!walking) return store_os_error(walking.error());
    auto split = split_entry_path(entry.path);
    if (!split) return store_error();
    // Parents are opened one component at a time by handle from the root, rather than through the
    // full path text.
    for (const std::string& component : split->parents) {
      auto next = os::open_at(walking->get(), component, O_RDONLY | O_DIRECTORY);
      if (!next) return store_os_error(next.error());
      if (auto status = os::stat_fd(next->get()); !status) return store_os_error(status.error());
      *walking = std::move(*next);
    }
    if (auto s = remove_recorded_entry(walking->get(), split->name, entry); !s) return s;
    // Each deletion is made durable by syncing the parent it was deleted from before the next
    // entry is taken.
    if (auto s = sync_directory_handle(walking->get()); !s) return s;
  }
  return {};
}

namespace {

// The kept-aside directory the outcome names, while it stands: one its owner
// deleted is named nowhere.
Result<std::optional<std::string>> kept_outcome_name(const InstallationRecord& record, int prefix) {
  if (!record.kept_aside) return std::nullopt;
  auto kept = open_child_directory(prefix, record.kept_aside->name);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return std::nullopt;
  return record.kept_aside->name;
}

}  // namespace

Status finish_installation(Installation&& consumed, FileStampMemo* sealed_files) {
  // The installation is moved into a local, so it is consumed on every path, success or error.
  Installation installation = std::move(consumed);
  const InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  if (auto s = recheck_installation_prefix(installation); !s) return s;
  // A record that never reached sealing has no stage identity or sealed digest and cannot be
  // finished here.
  if (!record.stage_identity || !record.sealed_digest) return store_error();
  {
    // This block only proves that the version name still holds the promoted stage; the handle
    // closes at the block's end.
    auto version = open_recorded_directory(prefix, record.version, *record.stage_identity);
    if (!version) return std::unexpected(std::move(version.error()));
  }
  auto quarantine = open_quarantined_previous(installation);
  if (!quarantine) return std::unexpected(std::move(quarantine.error()));
  // The receipt goes in before the previous tree is touched, so a stop during deletion leaves the
  // new version already receipted.
  if (auto s = write_installation_receipt(prefix, record.command, record.version, record.member,
                                          record.artifact_sha256, *record.sealed_digest, *record.stage_identity,
                                          sealed_files);
      !s) {
    return s;
  }
  if (*quarantine) {
    if (!record.previous_entries) return store_error();
    if (auto s = remove_recorded_tree((*quarantine)->get(), *record.previous_entries,
                                      TreePlace{installation.prefix_path, record.command, record.quarantine});
        !s) {
      return s;
    }
    // The prefix is checked again after the deletion, which can be long, before the quarantine
    // name itself is removed from it.
    if (auto s = recheck_installation_prefix(installation); !s) return s;
    if (auto s = remove_held_directory(prefix, record.quarantine, (*quarantine)->get()); !s) return s;
    (*quarantine)->reset();
    // The quarantine handle has been closed once its directory is gone, and the prefix sync makes
    // that removal durable.
    if (auto s = sync_directory_handle(prefix); !s) return s;
  }
  // Without an operation, the pending installation record is deleted; with one, the operation is
  // finished with the recorded file count and any kept-aside name that still stands.
  if (!record.operation) {
    if (auto s = delete_record(prefix, installation.key); !s) return s;
  } else {
    if (!record.files) return store_error();
    auto kept = kept_outcome_name(record, prefix);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (auto s = finish_software_operation(prefix, *record.operation, installation.key,
                                           OutcomeInstalled{*record.files, std::move(*kept)});
        !s) {
      return s;
    }
  }
  return sync_directory_handle(prefix);
}

}  // namespace vss::software
