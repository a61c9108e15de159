/*
 * Rolls a prefix's bin command back to a recorded version, and checks that a version is still
 * installed as its receipt says. A RollbackTarget carries the prefix path, an owned prefix handle,
 * and the command, version, member, receipt digest and predecessor taken from a switch record.
 * Checks run in layers: the handle must still be the directory at the path, the predecessor must
 * pass check_launch, the stored receipt must digest to the target's digest, and the version tree
 * must match the receipt. rollback_to_version runs these checks both before and after
 * expose_recorded_command, and deletes the switch record only when all of them pass.
 */
#include "setup_core/software/store/rollback.hpp"

#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/exposure/switch.hpp"
#include "setup_core/software/launch/launch_check.hpp"
#include "setup_core/software/prefix/prefix_difference.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/store/store_errors.hpp"

namespace vss::software {
namespace {

// The handle held and the prefix path opened again are one directory.
Status check_same_prefix(const RollbackTarget& target) {
  // Compares the held handle's identity with the identity of a fresh open of the path. If the path
  // now names another directory, for example after a rename, the two identities differ and the
  // result is a store error.
  auto held = read_handle_identity(target.prefix.get());
  if (!held) return std::unexpected(std::move(held.error()));
  auto reopened = open_directory_path(target.prefix_path);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  auto now = read_handle_identity(reopened->get());
  if (!now) return std::unexpected(std::move(now.error()));
  if (*held != *now) return store_error();
  return {};
}

// The receipt of the version, still the one the target was built with.
Result<Receipt> load_recorded_receipt(const RollbackTarget& target) {
  auto loaded = load_receipt(target.prefix.get(), target.command, target.version);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Having no receipt at all is an error here, unlike the empty result of load_receipt. The digest
  // comparison ties the receipt to the exact one the switch record named, and the member must also
  // agree.
  if (!*loaded) return store_error();
  auto digest = digest_receipt(**loaded);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != target.receipt_digest || (*loaded)->member != target.member) return store_error();
  return std::move(**loaded);
}

Status check_version_tree(const RollbackTarget& target, const Receipt& receipt) {
  auto tree = open_child_directory(target.prefix.get(), target.version);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Deleted or moved out of the prefix: past undoing, and named as such.
  if (!*tree) {
    return runtime_error(RuntimeErrorKind::recovery_required,
                         target.prefix_path + "/" + target.version + " is gone from the prefix");
  }
  // tree_change later sorts errors from this check into two groups: those it passes on, and those
  // it turns into a description of the change.
  return check_tree_identity(receipt, (*tree)->get(), target.prefix_path + "/" + target.version);
}

}  // namespace

// For example, prefix_path "/opt/p" and command "tool" give "/opt/p/bin/tool".
std::string bin_command_path(const RollbackTarget& target) {
  return target.prefix_path + "/bin/" + target.command;
}

// Rebuilds the switch record from the target using the current schema version.
// rollback_target_from_record does the reverse and refuses any other schema version.
SwitchRecord switch_record_of(const RollbackTarget& target) {
  return SwitchRecord{kSwitchRecordSchemaVersion, target.command,        target.version,
                      target.member,              target.receipt_digest, target.predecessor};
}

// The target takes ownership of the prefix handle. A record of another schema version is refused,
// and the handle then closes with the parameter.
Result<RollbackTarget> rollback_target_from_record(const std::string& prefix_path, os::UniqueFd prefix,
                                                   const SwitchRecord& record) {
  if (record.schema_version != kSwitchRecordSchemaVersion) return store_error();
  return RollbackTarget{prefix_path,           record.command,     record.version, record.member,
                        record.receipt_digest, record.predecessor, std::move(prefix)};
}

namespace {

// The checks of verify_installed_version short of the tree; answers the
// receipt.
Result<Receipt> verify_recorded_parts(const RollbackTarget& target) {
  if (auto s = check_same_prefix(target); !s) return std::unexpected(std::move(s.error()));
  if (auto s = check_launch(target.predecessor, target.prefix_path, target.command); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return load_recorded_receipt(target);
}

// The executable's digest as the receipt records it, in the manifest's form.
Result<std::string> recorded_executable_digest(const Receipt& receipt) {
  // The first file entry at the member's path is used. No entry, or only a directory or link at
  // that path, is a store error. For example, a payload "ab12" becomes "sha256:ab12".
  for (const TreeEntry& entry : receipt.entries) {
    if (entry.path == receipt.member && entry.kind == EntryKind::file) return "sha256:" + entry.payload;
  }
  return store_error();
}

// How the version's tree differs from its receipt, in words; none when it
// does not.
Result<std::optional<std::string>> tree_change(const RollbackTarget& target, const Receipt& receipt) {
  // Success means no change. Errors other than recovery_required, and recovery_required errors
  // that carry the generic store message, are passed on unchanged. Any other error describes the
  // change, and its kRecordNoLongerMatches ending is cut off so that only the description is
  // returned.
  auto checked = check_version_tree(target, receipt);
  if (checked) return std::optional<std::string>();
  if (checked.error().kind != RuntimeErrorKind::recovery_required ||
      checked.error().message == store::kSoftwareStoreMessage) {
    return std::unexpected(std::move(checked.error()));
  }
  std::string words = std::move(checked.error().message);
  if (words.ends_with(kRecordNoLongerMatches)) words.resize(words.size() - kRecordNoLongerMatches.size());
  return std::optional<std::string>(std::move(words));
}

}  // namespace

// The prefix, launch and receipt checks come before the tree check, so a mismatched receipt is
// reported before the version tree is opened.
Status verify_installed_version(const RollbackTarget& target) {
  auto receipt = verify_recorded_parts(target);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return check_version_tree(target, *receipt);
}

Result<std::optional<std::string>> rollback_to_version(RollbackTarget&& consumed) {
  // Moving into a local means the prefix handle closes when this function returns, on every path.
  const RollbackTarget target = std::move(consumed);
  // Whether a preparation record exists is read once, before anything is switched. That answer
  // decides below whether a changed tree stops the rollback.
  auto prepared = record_exists_in_store(target.prefix.get(), preparation_key(target.command));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto receipt = verify_recorded_parts(target);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Before the switch prepares, the tree must be the receipt's. Once it has,
  // what the switch writes is sealed in its preparation, and a tree changed
  // since cannot change that: the switch goes on, and the change is named.
  if (!*prepared) {
    if (auto s = check_version_tree(target, *receipt); !s) return std::unexpected(std::move(s.error()));
  }
  // executable_path joins prefix, version and member: "/opt/p", "1.2" and "bin/tool" give
  // "/opt/p/1.2/bin/tool".
  auto digest = recorded_executable_digest(*receipt);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const std::string executable_path = target.prefix_path + "/" + target.version + "/" + target.member;
  if (auto s = expose_recorded_command(executable_path, bin_command_path(target), target.version, target.command,
                                       target.predecessor, *digest);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The checks run again after the switch, because the prefix, launch check or receipt may have
  // changed meanwhile. This time the tree result is turned into words rather than failed on
  // outright.
  auto after = verify_recorded_parts(target);
  if (!after) return std::unexpected(std::move(after.error()));
  auto changed = tree_change(target, *after);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // With no earlier preparation, the tree matched before the switch, so a change found now arose
  // during it and is an error, and the switch record stays in place. With a preparation, the
  // change is returned as words and the rollback completes.
  if (*changed && !*prepared) return std::unexpected(RuntimeError(RuntimeErrorKind::recovery_required, **changed));
  // The switch record is deleted only after the exposure and the re-checks pass, and the prefix
  // directory handle is synced after the deletion.
  if (auto s = delete_record(target.prefix.get(), switch_record_key(target.command)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = sync_directory_handle(target.prefix.get()); !s) return std::unexpected(std::move(s.error()));
  // An empty optional means the tree still matched its receipt; otherwise the text says how it
  // changed.
  return changed;
}

}  // namespace vss::software
