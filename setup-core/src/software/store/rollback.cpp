#include "setup_core/software/store/rollback.hpp"

#include "setup_core/software/exposure/switch.hpp"
#include "setup_core/software/launch/launch_check.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

// The handle held and the prefix path opened again are one directory.
Status check_same_prefix(const RollbackTarget& target) {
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
  if (!*loaded) return store_error();
  auto digest = digest_receipt(**loaded);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != target.receipt_digest || (*loaded)->member != target.member) return store_error();
  return std::move(**loaded);
}

Status check_version_tree(const RollbackTarget& target, const Receipt& receipt) {
  auto tree = open_child_directory(target.prefix.get(), target.version);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!*tree) return store_error();
  return check_tree_identity(receipt, (*tree)->get(), target.prefix_path + "/" + target.version);
}

}  // namespace

std::string bin_command_path(const RollbackTarget& target) {
  return target.prefix_path + "/bin/" + target.command;
}

SwitchRecord switch_record_of(const RollbackTarget& target) {
  return SwitchRecord{kSwitchRecordSchemaVersion, target.command,        target.version,
                      target.member,              target.receipt_digest, target.predecessor};
}

Result<RollbackTarget> rollback_target_from_record(const std::string& prefix_path, os::UniqueFd prefix,
                                                   const SwitchRecord& record) {
  if (record.schema_version != kSwitchRecordSchemaVersion) return store_error();
  return RollbackTarget{prefix_path,           record.command,     record.version, record.member,
                        record.receipt_digest, record.predecessor, std::move(prefix)};
}

Status verify_installed_version(const RollbackTarget& target) {
  if (auto s = check_same_prefix(target); !s) return s;
  if (auto s = check_launch(target.predecessor, target.prefix_path, target.command); !s) return s;
  auto receipt = load_recorded_receipt(target);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return check_version_tree(target, *receipt);
}

Status rollback_to_version(RollbackTarget&& consumed) {
  const RollbackTarget target = std::move(consumed);
  if (auto s = verify_installed_version(target); !s) return s;
  const std::string executable_path = target.prefix_path + "/" + target.version + "/" + target.member;
  if (auto s = expose_command(executable_path, bin_command_path(target), target.version, target.command,
                              target.predecessor);
      !s) {
    return s;
  }
  if (auto s = verify_installed_version(target); !s) return s;
  if (auto s = delete_record(target.prefix.get(), switch_record_key(target.command)); !s) return s;
  return sync_directory_handle(target.prefix.get());
}

}  // namespace vss::software
