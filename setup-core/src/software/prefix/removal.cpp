/*
 * Removes one installed version of a command from a prefix as a recorded job that a later run can
 * resume after an interruption. prepare_removal checks the version's tree against its receipt,
 * notes the bin entries that expose it, and writes a record in phase prepared. continue_removal
 * moves the tree to a quarantine name and records phase quarantined. It then deletes the tree and
 * the exposed entries that still match, records phase cleaned, deletes the receipt, and last drops
 * the record or finishes the operation. load_pending_removal reads a record back and checks it
 * before continue_removal resumes it. Before each record write, the prefix is reopened by path and
 * its identity compared with the recorded one.
 */
#include "setup_core/software/prefix/removal.hpp"

#include <array>
#include <string_view>

#include "setup_core/os/directories.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/prefix/inspection.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/finish_installation.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/kept_aside.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {


// The quarantine name is this text plus a token from make_unique_token. For command "tool" it
// starts with ".removing-tool-", and check_loaded_record demands that prefix of a loaded record.
std::string quarantine_prefix(std::string_view command) { return ".removing-" + std::string(command) + "-"; }

Status check_identity(int handle, const Identity& expected) {
  auto identity = read_handle_identity(handle);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != expected) return store_error();
  return {};
}

// The prefix is reopened by path rather than through a held handle, so a different directory now
// standing at the same path is refused.
Result<os::UniqueFd> open_prefix_with_identity(const std::string& prefix_path, const Identity& expected) {
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (auto s = check_identity(prefix->get(), expected); !s) return std::unexpected(std::move(s.error()));
  return std::move(*prefix);
}

// The phase is set in memory before the write. If the write fails, the in-memory record already
// names the new phase while the stored record does not.
Status write_phase(PendingRemoval& removal, RemovalPhase phase) {
  removal.record.phase = phase;
  return put_removal_record(removal);
}

// The tree under the version's name is no longer what was installed, and
// nothing of the removal has moved: someone changed it after the record was
// written. The record goes, leaving the removal unstarted, so that it can be
// withdrawn; the refusal names the way a new removal's admission names.
Status give_up_prepared_removal(const PendingRemoval& removal) {
  // The prefix is rechecked before the record is deleted. The changed-version error is returned
  // even when the deletion and the sync both succeed.
  if (auto s = recheck_removal_prefix(removal); !s) return s;
  if (auto s = delete_record(removal.prefix.get(), removal.key); !s) return s;
  if (auto s = sync_directory_handle(removal.prefix.get()); !s) return s;
  return std::unexpected(changed_version_error(removal.prefix_path, removal.record.version, kThenRemove));
}

// Step 3 of the removal, phase prepared: the tree moves to its quarantine
// name (or is found there already after an unrecorded rename, or is found
// gone from the prefix).
Status quarantine_version(PendingRemoval& removal) {
  const RemovalRecord& record = removal.record;
  const int prefix = removal.prefix.get();
  auto version = open_child_directory(prefix, record.version);
  if (!version) return std::unexpected(std::move(version.error()));
  auto quarantine = open_child_directory(prefix, record.quarantine);
  if (!quarantine) return std::unexpected(std::move(quarantine.error()));
  // Only the version name stands: this is the first attempt at this step.
  if (*version && !*quarantine) {
    auto differs = tree_differs_from_receipt(record.receipt, (*version)->get());
    if (!differs) return std::unexpected(std::move(differs.error()));
    if (*differs) return give_up_prepared_removal(removal);
    // The version handle is closed before the rename. The tree is then reopened under its new name
    // and its identity checked against the receipt.
    version->reset();
    // The rename never replaces an entry already standing at the quarantine name; such an entry
    // makes it fail.
    if (auto moved = os::rename_at_noreplace(prefix, record.version, prefix, record.quarantine); !moved) {
      return std::unexpected(software_store_error_from_os(moved.error(), record.version));
    }
    auto moved = open_child_directory(prefix, record.quarantine);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (!*moved) return store_error();
    if (auto s = check_tree_identity(record.receipt, (*moved)->get(), removal.prefix_path + "/" + record.quarantine); !s) {
      return s;
    }
    moved->reset();
    // The prefix is synced so that the rename is on disk before phase quarantined is recorded.
    if (auto s = sync_directory_handle(prefix); !s) return s;
  } else if (!*version && *quarantine) {
    if (auto s = check_tree_identity(record.receipt, (*quarantine)->get(),
                                     removal.prefix_path + "/" + record.quarantine);
        !s) {
      return s;
    }
  } else if (*version) {
    return store_error();
  }
  // Neither name stands: before the tree moves, only a person's hand takes
  // it out of the prefix (deleted, or moved out and a link to it set aside).
  // What the removal was to take away is gone already; it goes on with the
  // exposed entries and the receipt, and whatever the person keeps outside
  // stays theirs.
  return write_phase(removal, RemovalPhase::quarantined);
}

// Steps 4 to 7: the quarantined tree and the exposed entries go, then the
// phase cleaned is recorded. Nothing to do in phase cleaned.
Status clean_quarantine(PendingRemoval& removal) {
  const RemovalRecord& record = removal.record;
  const int prefix = removal.prefix.get();
  {
    // By now the version name must be gone; if it still stands, the removal is refused.
    auto version = open_child_directory(prefix, record.version);
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version) return store_error();
  }
  auto quarantine = open_child_directory(prefix, record.quarantine);
  if (!quarantine) return std::unexpected(std::move(quarantine.error()));
  // In phase cleaned, a missing quarantined tree means every step here is done. In phase
  // quarantined, the tree was already gone, and only the exposure and the phase remain.
  if (!*quarantine) {
    if (record.phase == RemovalPhase::cleaned) return {};
  } else {
    // A quarantined tree that still stands while the record says cleaned is refused, as is one
    // whose identity is not the receipt's tree identity.
    if (record.phase == RemovalPhase::cleaned) return store_error();
    if (auto s = check_identity((*quarantine)->get(), record.receipt.tree_identity); !s) return s;
  }
  std::optional<LiveExposure> exposure;
  // Only exposed entries whose stamps still match the record are kept for deletion. A bin folder
  // that is gone or replaced leaves nothing to delete.
  if (record.exposure) {
    auto live = recorded_exposure_left(removal, *record.exposure);
    if (!live) return std::unexpected(std::move(live.error()));
    exposure = std::move(*live);
  }
  if (*quarantine) {
    if (auto s = remove_recorded_tree((*quarantine)->get(), record.receipt.entries,
                                      TreePlace{removal.prefix_path, record.command, record.quarantine});
        !s) {
      return s;
    }
    // The prefix is rechecked between emptying the tree and removing the quarantine folder itself.
    if (auto s = recheck_removal_prefix(removal); !s) return s;
    if (auto s = remove_held_directory(prefix, record.quarantine, (*quarantine)->get()); !s) return s;
    quarantine->reset();
    if (auto s = sync_directory_handle(prefix); !s) return s;
  }
  if (exposure) {
    if (auto s = remove_exposure_entries(std::move(*exposure)); !s) return s;
  }
  // Phase cleaned is written only after the tree and the exposed entries are gone, so a rerun in
  // that phase returns early above.
  return write_phase(removal, RemovalPhase::cleaned);
}

// The checks a loaded removal record must pass before it is acted on.
Status check_loaded_record(const RemovalRecord& record, int prefix, const std::string& command) {
  // The reader takes any schema; this build carries on only its own, and
  // the first one, which named no operation.
  const bool schema_known = record.schema_version == kRemovalSchemaVersion ||
                            (record.schema_version == 1 && !record.operation);
  // The version and quarantine names must each be a single component, and the quarantine name must
  // start with this command's quarantine prefix.
  if (!schema_known || record.command != command || !is_single_component_name(record.version) ||
      !is_single_component_name(record.quarantine) || !record.quarantine.starts_with(quarantine_prefix(command))) {
    return store_error();
  }
  // The held prefix must still be the one the record was written against, and the stored receipt
  // must verify for this command and version.
  if (auto s = check_identity(prefix, record.root_identity); !s) return s;
  if (auto s = verify_receipt(record.receipt, prefix, record.command, record.version); !s) return s;
  if (record.operation) return check_operation_ref(*record.operation);
  return {};
}

}  // namespace

RuntimeError missing_receipt_error() {
  return RuntimeError{RuntimeErrorKind::recovery_required, std::string(kMissingReceiptMessage)};
}

bool same_receipt(const Receipt& a, const Receipt& b) { return a == b; }

ExposureRecord exposure_record_of(const LiveExposure& exposure) {
  // Keeps only the identities and the stamps; the path and the held bin handle are not part of the
  // record.
  return ExposureRecord{exposure.root_identity, exposure.bin_identity, exposure.entries};
}

Status recheck_removal_prefix(const PendingRemoval& removal) {
  if (auto reopened = open_prefix_with_identity(removal.prefix_path, removal.record.root_identity); !reopened) {
    return std::unexpected(std::move(reopened.error()));
  }
  // The identity is checked on a fresh open by path, and the active operation through the held
  // handle.
  return expect_active_operation(removal.prefix.get(), removal.record.operation);
}

Status put_removal_record(const PendingRemoval& removal) {
  // Every record write first rechecks the prefix. It then refuses an encoding over
  // kRemovalPayloadLimit, the same limit load_pending_removal reads with.
  if (auto s = recheck_removal_prefix(removal); !s) return s;
  std::string encoded;
  write_removal_record_json(removal.record, encoded);
  if (encoded.size() > kRemovalPayloadLimit) return store_error();
  auto columns = record_key_columns(removal.key);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return put_record_payload(removal.prefix.get(), *columns, encoded);
}

Status check_exposure_entries(const LiveExposure& exposure, bool allow_missing) {
  auto prefix = open_prefix_with_identity(exposure.prefix_path, exposure.root_identity);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  {
    // The bin folder is opened afresh by name to compare identities, while the stamps below are
    // read through the held bin handle.
    auto bin = open_child_directory(prefix->get(), "bin");
    if (!bin) return std::unexpected(std::move(bin.error()));
    if (!*bin) return store_error();
    if (auto s = check_identity((*bin)->get(), exposure.bin_identity); !s) return s;
  }
  for (const NamedStamp& entry : exposure.entries) {
    // Each entry is stamped up to its recorded length. With allow_missing, a missing entry is
    // skipped; without it, a missing entry fails. Any changed stamp fails.
    auto live = file_stamp(exposure.bin.get(), entry.name, entry.stamp.length);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) {
      if (!allow_missing) return store_error();
      continue;
    }
    if (!same_stamp(**live, entry.stamp)) return store_error();
  }
  return {};
}

Result<std::optional<LiveExposure>> inspect_version_for_removal(const std::string& prefix_path,
                                                               const RemovalTarget& target) {
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto bin = open_child_directory(prefix->get(), "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  // No bin folder means nothing exposes this version, which is not an error.
  if (!*bin) return std::optional<LiveExposure>();
  auto installed = inspect_installed_command(prefix_path, prefix->get(), (*bin)->get(), target.command);
  // A set that still names another version does not expose this one, even
  // when someone changed it further down its chain.
  if (!installed && fault_names_other_version(installed.error(), target.version)) {
    return std::optional<LiveExposure>();
  }
  if (!installed) return std::unexpected(std::move(installed.error().error));
  // A command that is not installed, or is installed as another version, exposes nothing of this
  // version.
  if (!*installed || (*installed)->manifest.version != target.version) return std::optional<LiveExposure>();
  auto receipt = load_receipt(prefix->get(), target.command, target.version);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (!*receipt) return store_error();
  // The installed command must run this version's recorded member: for version "1.2" and member
  // "bin/tool", the manifest names "1.2/bin/tool".
  if ((*installed)->manifest.executable != target.version + "/" + (*receipt)->member) return store_error();
  auto root = read_handle_identity(prefix->get());
  if (!root) return std::unexpected(std::move(root.error()));
  auto bin_identity = read_handle_identity((*bin)->get());
  if (!bin_identity) return std::unexpected(std::move(bin_identity.error()));
  LiveExposure live{prefix_path, std::move(**bin), {}, *root, *bin_identity};
  for (const NamedStamp& entry : (*installed)->entries) live.entries.push_back(entry);
  // Because allow_missing is false, every recorded entry must be present and unchanged at this
  // point.
  if (auto s = check_exposure_entries(live, false); !s) return std::unexpected(std::move(s.error()));
  return std::optional<LiveExposure>(std::move(live));
}

Status check_exposure_shape(const std::string& prefix_path, const RemovalRecord& record,
                            const ExposureRecord& exposure) {
  const BinFileNames names = bin_file_names(record.command);
  // The entries must be exactly bin_file_names, in the same order, with each stamp well-formed for
  // its cap, so the lookups by index that follow line up.
  if (exposure.entries.size() != names.size()) return store_error();
  for (std::size_t index = 0; index < names.size(); ++index) {
    const NamedStamp& entry = exposure.entries[index];
    if (entry.name != names[index] || malformed_bin_stamp(kBinFileCaps[index], index, entry.stamp)) {
      return store_error();
    }
  }
  // Resolved on both sides: a link written through another spelling of the
  // prefix, or relative to `bin`, names the same executable (its tree may
  // be quarantined by now).
  const PrefixStamp& command = exposure.entries[kCommandIndex].stamp;
  if (command.link && !same_resolved_path(bin_link_path(prefix_path, command.content),
                                          prefix_path + "/" + record.version + "/" + record.receipt.member)) {
    return store_error();
  }
  return {};
}

Result<std::optional<LiveExposure>> recorded_exposure_left(const PendingRemoval& removal,
                                                           const ExposureRecord& exposure) {
  if (auto s = check_exposure_shape(removal.prefix_path, removal.record, exposure); !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto prefix = open_prefix_with_identity(removal.prefix_path, exposure.root_identity);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto bin = open_child_directory(prefix->get(), "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  // A bin folder that is gone, or replaced so that its identity differs, leaves no exposure to
  // remove.
  if (!*bin) return std::optional<LiveExposure>();
  auto bin_identity = read_handle_identity((*bin)->get());
  if (!bin_identity) return std::unexpected(std::move(bin_identity.error()));
  if (*bin_identity != exposure.bin_identity) return std::optional<LiveExposure>();
  LiveExposure live{removal.prefix_path, std::move(**bin), {}, exposure.root_identity, exposure.bin_identity};
  for (std::size_t index = 0; index < exposure.entries.size(); ++index) {
    const NamedStamp& entry = exposure.entries[index];
    // Each entry is read with the cap for its index, which check_exposure_shape has matched to the
    // entry count. An entry that is missing or has changed since it was recorded is left alone.
    auto stamp = file_stamp(live.bin.get(), entry.name, kBinFileCaps[index]);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    if (*stamp && same_stamp(**stamp, entry.stamp)) live.entries.push_back(entry);
  }
  return std::optional<LiveExposure>(std::move(live));
}

Status remove_exposure_entries(LiveExposure&& consumed) {
  LiveExposure exposure = std::move(consumed);
  // Missing entries are allowed here, since an earlier interrupted run may already have deleted
  // some.
  if (auto s = check_exposure_entries(exposure, true); !s) return s;
  const int bin = exposure.bin.get();
  for (const NamedStamp& entry : exposure.entries) {
    // Each entry is stamped again right before its unlink, and the bin folder is synced after
    // every single deletion.
    auto live = file_stamp(bin, entry.name, entry.stamp.length);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) continue;
    if (!same_stamp(**live, entry.stamp)) return store_error();
    if (auto removed = os::unlink_at(bin, entry.name); !removed) {
      return std::unexpected(software_store_error_from_os(removed.error(), "bin/" + entry.name));
    }
    if (auto s = sync_directory_handle(bin); !s) return s;
  }
  return {};
}

Status delete_matching_receipt(const Receipt& recorded, int prefix) {
  auto live = load_receipt(prefix, recorded.command, recorded.version);
  if (!live) return std::unexpected(std::move(live.error()));
  // An absent receipt counts as already deleted; a present one that differs from the record is
  // refused.
  if (!*live) return {};
  if (!same_receipt(**live, recorded)) return store_error();
  if (auto s = delete_record(prefix, RecordKey::receipt(recorded.command, recorded.version)); !s) return s;
  return sync_directory_handle(prefix);
}

Result<std::optional<PendingRemoval>> prepare_removal(const std::string& prefix_path, const RemovalTarget& target,
                                                      const OperationRef& operation) {
  if (auto s = open_idle_prefix(target.command, prefix_path, operation); !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto names = command_version_key(target.command, target.version);
  if (!names) return std::unexpected(std::move(names.error()));
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  Receipt receipt;
  {
    auto version = open_child_directory(prefix->get(), target.version);
    if (!version) return std::unexpected(std::move(version.error()));
    // No tree under the version's name means nothing to remove, and no record is written.
    if (!*version) return std::optional<PendingRemoval>();
    auto loaded = load_receipt(prefix->get(), target.command, target.version);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(missing_receipt_error());
    auto differs = tree_differs_from_receipt(**loaded, (*version)->get());
    if (!differs) return std::unexpected(std::move(differs.error()));
    // A tree that no longer matches its receipt is refused before any record exists.
    if (*differs) return std::unexpected(changed_version_error(prefix_path, target.version, kThenRemove));
    receipt = std::move(**loaded);
  }
  auto exposure = inspect_version_for_removal(prefix_path, target);
  if (!exposure) return std::unexpected(std::move(exposure.error()));
  auto token = make_unique_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto root = read_handle_identity(prefix->get());
  if (!root) return std::unexpected(std::move(root.error()));
  // The record starts in phase prepared with no exposure. It is keyed by the command alone, which
  // is the key load_pending_removal looks up.
  PendingRemoval removal{prefix_path,
                         RemovalRecord{kRemovalSchemaVersion, names->first, names->second,
                                       quarantine_prefix(target.command) + *token, *root, std::move(receipt),
                                       std::nullopt, RemovalPhase::prepared, operation},
                         RecordKey::pending(RecordKind::removal, names->first), std::move(*prefix)};
  if (*exposure) removal.record.exposure = exposure_record_of(**exposure);
  // The live exposure, with its held bin handle, is released once its record form is kept.
  exposure->reset();
  // Every later step checks the exposure against this shape: a record it
  // would refuse once the tree has moved is never written.
  if (removal.record.exposure) {
    if (auto s = check_exposure_shape(prefix_path, removal.record, *removal.record.exposure); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (auto s = put_removal_record(removal); !s) return std::unexpected(std::move(s.error()));
  return std::optional<PendingRemoval>(std::move(removal));
}

Status continue_removal(PendingRemoval&& consumed) {
  PendingRemoval removal = std::move(consumed);
  const int prefix = removal.prefix.get();
  if (auto s = recheck_removal_prefix(removal); !s) return s;
  {
    auto receipt = load_receipt(prefix, removal.record.command, removal.record.version);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    // The receipt is deleted only after phase cleaned is written, so only then may it be missing.
    // A receipt that differs from the record is refused.
    if (!*receipt) {
      if (removal.record.phase != RemovalPhase::cleaned) return store_error();
    } else if (!same_receipt(**receipt, removal.record.receipt)) {
      return store_error();
    }
  }
  if (removal.record.phase == RemovalPhase::prepared) {
    if (auto s = quarantine_version(removal); !s) return s;
  }
  if (auto s = clean_quarantine(removal); !s) return s;
  // The receipt goes after the cleaned phase is recorded, and the record goes last, so an
  // interrupted run leaves a record to resume from.
  if (auto s = delete_matching_receipt(removal.record.receipt, prefix); !s) return s;
  if (auto s = recheck_removal_prefix(removal); !s) return s;
  // Without an operation, the record is deleted. With one, finish_software_operation receives the
  // record key and an OutcomeRemoved.
  if (!removal.record.operation) {
    if (auto s = delete_record(prefix, removal.key); !s) return s;
  } else if (auto s = finish_software_operation(prefix, *removal.record.operation, removal.key,
                                                OutcomeRemoved{true});
             !s) {
    return s;
  }
  return sync_directory_handle(prefix);
}

Result<std::optional<PendingRemoval>> load_pending_removal(const std::string& prefix_path,
                                                           const std::string& command) {
  // The command must be a single component before it names a record key.
  if (!is_single_component_name(command)) return store_error();
  auto prefix = open_prefix_if_present(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // A missing prefix and a missing record both mean there is no pending removal.
  if (!*prefix) return std::optional<PendingRemoval>();
  const RecordKey key = RecordKey::pending(RecordKind::removal, command);
  auto payload = load_record_payload((*prefix)->get(), key, kRemovalPayloadLimit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<PendingRemoval>();
  auto record = read_removal_record(**payload);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto s = check_loaded_record(*record, (*prefix)->get(), command); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::optional<PendingRemoval>(PendingRemoval{prefix_path, std::move(*record), key, std::move(**prefix)});
}

}  // namespace vss::software
