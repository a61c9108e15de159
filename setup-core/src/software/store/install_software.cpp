/*
 * Installs one version of a command into a prefix from a verified artifact, recording each phase
 * so a stopped run can be picked up. install_software_artifact checks that the prefix is idle,
 * settles what the version's name already holds, snapshots the bin set and writes an installation
 * record. create_stage then makes a fresh stage, and the artifact is unpacked into it and made
 * durable. seal_staged_version compares the stage with the extraction, digests it and promotes it
 * over any previous tree, and expose_installed_version and finish_installation complete the work.
 * Identities read from handles are recorded and checked again later, so a directory replaced by
 * name is refused.
 */
#include "setup_core/software/store/install_software.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "setup_core/archive/destination.hpp"
#include "setup_core/archive/tar_gz_extract.hpp"
#include "setup_core/archive/zip_extract.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/launch/launch_check.hpp"
#include "setup_core/software/prefix/prefix_difference.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/extracted_tree.hpp"
#include "setup_core/software/store/kept_aside.hpp"
#include "setup_core/software/store/prefix_allocation.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/software/store/store_error.hpp"

namespace vss::software {
namespace {

// Directories this program creates in a prefix, whatever the umask.
constexpr mode_t kCreatedDirectoryMode = 0755;
constexpr mode_t kProgramMode = 0755;

}  // namespace

Result<os::UniqueFd> open_or_create_bin(int prefix) {
  auto bin = open_child_directory(prefix, "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (*bin) return std::move(**bin);
  // Made with 0777 and then set to 0755 through its handle, so the umask never decides bin's mode.
  if (auto made = os::make_directory_at(prefix, "bin", 0777); !made) {
    return std::unexpected(software_store_error_from_os(made.error(), "bin"));
  }
  auto created = open_child_directory(prefix, "bin");
  if (!created) return std::unexpected(std::move(created.error()));
  // The bin just made must now open; its absence here is a store error.
  if (!*created) return store_error();
  if (auto moded = os::change_mode_fd((*created)->get(), kCreatedDirectoryMode); !moded) {
    return store_os_error(moded.error());
  }
  // Syncing bin and then the prefix makes both the new directory and its name durable before the
  // handle is returned.
  if (auto s = sync_directory_handle((*created)->get()); !s) return std::unexpected(std::move(s.error()));
  if (auto s = sync_directory_handle(prefix); !s) return std::unexpected(std::move(s.error()));
  return std::move(**created);
}

namespace {

// The previous tree of the version as the record keeps it.
struct PreviousTree {
  // Identity of the directory that stood at the version name; unset when nothing stood there.
  std::optional<Identity> identity;
  std::optional<std::string> digest;
  std::optional<std::vector<TreeEntry>> entries;
  // Set when a tree stood with no receipt for it.
  bool legacy = false;
  bool changed = false;  // it differs from its receipt: kept aside, never deleted
};

Result<PreviousTree> settle_previous_tree(int prefix, const std::string& command, const std::string& version) {
  auto directory = open_child_directory(prefix, version);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto receipt = load_receipt(prefix, command, version);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  PreviousTree previous;
  // A receipted tree that is gone (deleted, or moved out of the prefix) is
  // past undoing: the installation puts the version in place where nothing
  // stands, and its receipt takes the old one's place.
  if (!*directory) return previous;
  const int handle = (*directory)->get();
  // With a receipt, tree_differs_from_receipt decides; without one, the result is false, but the
  // tree still takes the observing branch below because there is no receipt to take entries from.
  auto differs = *receipt ? tree_differs_from_receipt(**receipt, handle) : Result<bool>(false);
  if (!differs) return std::unexpected(std::move(differs.error()));
  // An unchanged receipted tree is described by its receipt, so it is not digested again here.
  if (*receipt && !*differs) {
    previous.digest = (*receipt)->tree_digest;
    previous.entries = (*receipt)->entries;
  } else {
    // A tree without a receipt, or one changed since: the tree as it stands
    // now is what the seal re-checks, and a changed one is kept aside.
    auto observed = observe_stage_digest(handle);
    if (!observed) return std::unexpected(std::move(observed.error()));
    previous.digest = std::move(observed->digest);
    previous.entries = std::move(observed->entries);
    // Exactly one of these is set on this branch: legacy when no receipt exists, changed when one
    // exists but the tree differs from it.
    previous.legacy = !receipt->has_value();
    previous.changed = receipt->has_value();
  }
  // The identity is read on both branches, and later steps require the version directory to match
  // it.
  auto identity = read_handle_identity(handle);
  if (!identity) return std::unexpected(std::move(identity.error()));
  previous.identity = *identity;
  return previous;
}

// Creates the stage (mode 0755), records its identity and the phase
// extracting; the stage handle is closed on every path.
Status create_stage(Installation& installation) {
  const int prefix = installation.prefix.get();
  InstallationRecord& record = installation.record;
  // Made with 0777 and set to 0755 by handle, as bin is, so the umask does not narrow the stage.
  if (auto made = os::make_directory_at(prefix, record.stage, 0777); !made) {
    return std::unexpected(software_store_error_from_os(made.error(), record.stage));
  }
  auto stage = os::open_at(prefix, record.stage, O_RDONLY | O_DIRECTORY);
  if (!stage) return store_os_error(stage.error());
  if (auto moded = os::change_mode_fd(stage->get(), kCreatedDirectoryMode); !moded) {
    return store_os_error(moded.error());
  }
  auto identity = read_handle_identity(stage->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  // open_recorded_directory later requires the stage name to still hold this identity.
  record.stage_identity = *identity;
  if (auto s = sync_directory_handle(stage->get()); !s) return s;
  if (auto s = sync_directory_handle(prefix); !s) return s;
  // The record enters phase extracting only after the stage and its name are durable.
  record.phase = StagePhase::extracting;
  return put_installation_record(installation);
}

// The entries the extraction wrote into the open stage.
Result<std::vector<ExtractedEntry>> extract_into_stage(const ArtifactRow& row, VerifiedArtifact& artifact,
                                                       const std::string& stage_path, const std::string& command,
                                                       const std::string& member, int stage) {
  // A bare executable is written as one member named after the command and yields a single entry.
  if (row.kind == ArtifactKind::bare_executable) {
    auto written = extract_executable(artifact, command, stage);
    if (!written) return std::unexpected(std::move(written.error()));
    return std::vector<ExtractedEntry>{std::move(*written)};
  }
  // Archives are unpacked under the inflate budget derived from the artifact's byte length.
  const std::uint64_t budget = inflate_budget(row.byte_length);
  auto entries = row.kind == ArtifactKind::zip ? extract_zip(artifact, stage_path, budget, stage)
                                               : extract_tar_gz(artifact, stage_path, budget, stage);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // An archive that unpacked but lacks the planned member is an integrity mismatch, not a store
  // fault.
  if (!find_extracted_file(*entries, member)) {
    return runtime_error(RuntimeErrorKind::integrity_mismatch,
                         "the archive does not contain " + member + ", which the plan named as the executable");
  }
  return entries;
}

// The prefix path with every link and "." or ".." resolved, which must name
// the held prefix directory. The extractors test each joined entry path
// against the stage's path text, so a prefix given as /a/../p would
// otherwise refuse every entry.
Result<std::string> canonical_prefix_of(const std::string& prefix_path, int prefix) {
  auto canonical = os::canonicalize(prefix_path);
  if (!canonical) return store_os_error(canonical.error());
  // The canonical path is checked without following links and must be a directory with the held
  // handle's device and inode, so the text names the very prefix that is held.
  auto named = os::stat_at(os::kWorkingDirectory, *canonical, os::Follow::no);
  if (!named) return store_os_error(named.error());
  auto held = read_handle_identity(prefix);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!S_ISDIR(named->st_mode) || Identity{named->st_dev, named->st_ino} != *held) return store_error();
  return std::move(*canonical);
}

// The program member runs, whatever mode the archive gave it.
Status make_member_executable(int stage, const std::string& member) {
  // O_NONBLOCK keeps the open from waiting if the member is a FIFO; the type check after it
  // refuses anything that is not a regular file.
  auto file = os::open_beneath(stage, member, O_RDONLY | O_NONBLOCK);
  if (!file) return store_os_error(file.error());
  auto status = os::stat_fd(file->get());
  if (!status) return store_os_error(status.error());
  if (!S_ISREG(status->st_mode)) return store_error();
  // No mode change is made when the bits are already exactly 0755.
  if ((status->st_mode & 07777) == kProgramMode) return {};
  if (auto moded = os::change_mode_fd(file->get(), kProgramMode); !moded) return store_os_error(moded.error());
  return {};
}

// The extraction wrote without syncing; the whole stage becomes durable
// here, before its entry count is recorded. One sync of the file system
// does it where the kernel's syncfs reports a failed write; elsewhere each
// file and directory of the stage is synced on its own.
Status make_stage_durable(int stage, const std::vector<TreeEntry>& written) {
  if (os::sync_filesystem_reports_errors()) {
    if (auto synced = os::sync_filesystem(stage); !synced) return store_os_error(synced.error());
    return {};
  }
  for (const TreeEntry& entry : written) {
    // The root entry is skipped here because the stage handle itself is synced last.
    if (entry.path.empty()) continue;
    // Directories are opened as directories, and other entries with O_NONBLOCK so a non-regular
    // entry cannot block the open.
    const int flags = entry.kind == EntryKind::directory ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
    auto opened = os::open_beneath(stage, entry.path, flags);
    if (!opened) return std::unexpected(software_store_error_from_os(opened.error(), entry.path));
    if (auto synced = os::sync_fd(opened->get()); !synced) {
      return std::unexpected(software_store_error_from_os(synced.error(), entry.path));
    }
  }
  if (auto synced = os::sync_fd(stage); !synced) return store_os_error(synced.error());
  return {};
}

// Moves the previous tree aside and promotes the stage; the record says
// promoting before either rename.
Status promote_stage(const Installation& installation, FileStampMemo* sealed_files) {
  const int prefix = installation.prefix.get();
  const InstallationRecord& record = installation.record;
  // A kept-aside record is handled first, through keep_aside_changed, before anything is renamed.
  if (record.kept_aside) {
    if (auto s = keep_aside_changed(installation); !s) return s;
  }
  // A previous tree moves to the quarantine name only when it was not kept aside as a tree;
  // rename_at_noreplace fails if the quarantine name is taken.
  if (record.previous_identity && !(record.kept_aside && record.kept_aside->tree)) {
    if (auto moved = os::rename_at_noreplace(prefix, record.version, prefix, record.quarantine); !moved) {
      return std::unexpected(software_store_error_from_os(moved.error(), record.version));
    }
    // The renamed directory must be the recorded previous tree by identity.
    auto quarantine = open_recorded_directory(prefix, record.quarantine, *record.previous_identity);
    if (!quarantine) return std::unexpected(std::move(quarantine.error()));
    if (auto s = sync_directory_handle(prefix); !s) return s;
  }
  // The stage takes the version name, again without replacing anything there.
  if (auto moved = os::rename_at_noreplace(prefix, record.stage, prefix, record.version); !moved) {
    return std::unexpected(software_store_error_from_os(moved.error(), record.stage));
  }
  auto version = open_recorded_directory(prefix, record.version, *record.stage_identity);
  if (!version) return std::unexpected(std::move(version.error()));
  // The promoted tree is digested once more and must equal the sealed digest; sealed_files lets
  // files whose stamps are unchanged skip a second read.
  auto digest = stage_digest_of_tree(version->get(), sealed_files);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != *record.sealed_digest) return store_error();
  // The version handle is closed before the prefix sync that makes the renames durable.
  version->reset();
  return sync_directory_handle(prefix);
}

}  // namespace

std::uint64_t inflate_budget(std::uint64_t artifact_length) {
  // Returns sixteen times the artifact length when that product cannot overflow and exceeds
  // kLeastInflateBudget, and the least budget otherwise; a 1,000,000-byte artifact gets 16,000,000
  // bytes when that is above the least budget.
  if (artifact_length <= UINT64_MAX / 16 && artifact_length * 16 > kLeastInflateBudget) return artifact_length * 16;
  return kLeastInflateBudget;
}

namespace {

// The plan operation that admits an intent of this kind.
std::string_view operation_name(IntentKind kind) {
  switch (kind) {
    case IntentKind::install: return "software_install";
    case IntentKind::update: return "software_update";
    case IntentKind::remove: return "software_remove";
  }
  // Reached only for a value outside the three enumerators.
  return "software_install";
}

}  // namespace

std::string pending_operation_message(const std::optional<PendingWork>& pending) {
  // With no pending work, the message is kPendingOperationMessage alone.
  std::string message(kPendingOperationMessage);
  if (!pending) return message;
  if (const auto* operation = std::get_if<Intent>(&*pending)) {
    message += "; the pending operation is " + std::string(operation_name(operation->kind)) + " of " +
               operation->command + " " + operation->version + " (operation_id " + operation->binding.id +
               "): applying its plan again finishes it";
    // Install operations are not offered --cancel in the message; update and remove operations
    // are.
    if (operation->kind != IntentKind::install) {
      message += ", or, while none of its effects has begun, applying its plan with --cancel withdraws it";
    }
    return message;
  }
  // Otherwise the pending work is a bare record, named by its kind and command.
  const auto& record = std::get<RecordColumns>(*pending);
  message += "; an unfinished " + record.kind + " of " + record.command +
             " is recorded: the command that began it finishes it when run again";
  return message;
}

Result<std::optional<PendingWork>> describe_pending_work(int prefix) {
  std::optional<OperationRef> active;
  std::optional<RecordColumns> record;
  {
    auto opened = open_software_store(prefix, StoreMode::read);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // No store in the prefix means nothing is pending.
    if (!*opened) return std::optional<PendingWork>();
    SoftwareStore& store = **opened;
    auto found = read_active_operation(store);
    if (!found) return std::unexpected(std::move(found.error()));
    active = std::move(*found);
    // Only without an active operation are the records consulted, taking the first non-receipt
    // record in kind, command, version order.
    if (!active) {
      auto statement = store::Statement::prepare(
          store.connection(),
          "SELECT kind,command FROM records WHERE kind != 'receipt' ORDER BY kind,command,version LIMIT 1");
      if (!statement) return std::unexpected(wrap_store_fault(std::move(statement.error())));
      auto row = statement->step();
      if (!row) return std::unexpected(wrap_store_fault(std::move(row.error())));
      if (*row) {
        auto kind = statement->column_text(0);
        auto command = statement->column_text(1);
        bool known = false;
        // The kind must be one of the four pending record kinds and the command a single path
        // component; anything else is a store error.
        for (const RecordKind pending : {RecordKind::installation, RecordKind::preparation, RecordKind::removal,
                                         RecordKind::switch_}) {
          known = known || (kind && *kind == record_kind_name(pending));
        }
        if (!known || !command || !is_single_component_name(*command)) return store_error();
        record = RecordColumns{std::move(*kind), std::move(*command), {}};
      }
      // verify_guard runs after the read, and a failure there discards the row.
      if (auto s = store.verify_guard(); !s) return std::unexpected(std::move(s.error()));
    }
  }
  // The store handle closed at the end of the block above, before load_software_operation runs.
  if (active) {
    auto loaded = load_software_operation(prefix, *active);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // An active operation that cannot be loaded is a store error.
    if (!*loaded) return store_error();
    return std::optional<PendingWork>((*loaded)->intent.intent);
  }
  if (record) return std::optional<PendingWork>(std::move(*record));
  return std::optional<PendingWork>();
}

Status open_idle_prefix(std::string_view command, const std::string& prefix_path,
                        const std::optional<OperationRef>& expected) {
  // The command must be a single path component before any prefix path is opened.
  if (!is_single_component_name(command)) return store_error();
  auto prefix = open_prefix_if_present(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // For an absent prefix, a stage standing beside it is checked instead.
  if (!*prefix) return check_stage_beside_absent_prefix(prefix_path, expected);
  // Pending work, as has_pending_work judges it against expected, refuses the command.
  auto pending = has_pending_work((*prefix)->get(), expected);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) {
    // Naming what is pending is a courtesy: a store that cannot say still
    // gets the refusal.
    auto described = describe_pending_work((*prefix)->get());
    return runtime_error(RuntimeErrorKind::recovery_required,
                         pending_operation_message(described ? *described : std::nullopt));
  }
  return {};
}

Status check_tree_identity(const Receipt& receipt, int directory, const std::string& tree_path) {
  auto identity = read_handle_identity(directory);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // A tree of another identity is reported as replaced, before any digest is taken.
  if (*identity != receipt.tree_identity) {
    return runtime_error(RuntimeErrorKind::recovery_required,
                         tree_path + " is another folder than the one the software record holds (it was replaced)");
  }
  auto live = observe_stage_digest(directory);
  if (!live) return std::unexpected(std::move(live.error()));
  if (live->digest == receipt.tree_digest) return {};
  // When the digests differ, first_difference must find where; if it finds no difference, that is
  // a store error.
  const auto difference = first_difference(receipt.entries, live->entries, Removed::differs);
  if (!difference) return store_error();
  return std::unexpected(prefix_difference_error(tree_path, *difference, ""));
}

namespace {

// The bin file set as it stands; with `keep_changed`, a set whose three
// entries no longer lead to recorded bytes is stamped as it is and said to
// be changed, instead of refused.
struct ObservedBin {
  Snapshot snapshot;
  bool changed = false;
};

// The set names another version than `switched_to` whose tree no longer
// holds the executable it names (deleted, or its bytes changed): a switch
// away from it leaves that tree as it stands.
bool names_changed_tree_of_other_version(const InstalledCommandFault& fault, std::string_view switched_to) {
  return (fault.step == InstalledCommandStep::executable_read || fault.step == InstalledCommandStep::executable_digest) &&
         fault_names_other_version(fault, switched_to);
}

Result<ObservedBin> observe_bin_snapshot(const std::string& prefix_path, std::string_view command,
                                         std::string_view member, bool keep_changed,
                                         std::optional<std::string_view> switched_to = std::nullopt) {
  if (!is_single_component_name(command) || !is_plain_relative_path(member)) return store_error();
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // bin is created if missing, so observing the snapshot can make bin.
  auto bin = open_or_create_bin(prefix->get());
  if (!bin) return std::unexpected(std::move(bin.error()));
  ObservedBin observed;
  Snapshot& snapshot = observed.snapshot;
  auto installed = inspect_installed_command(prefix_path, prefix->get(), bin->get(), command);
  // A faulting set is stamped as it stands and marked changed in two cases only: keep_changed with
  // changed bin entries, or a switch away from a version whose tree lost its executable; any other
  // fault is returned as an error.
  if (!installed && ((keep_changed && bin_entries_changed(installed.error())) ||
                     (switched_to && names_changed_tree_of_other_version(installed.error(), *switched_to)))) {
    const BinFileNames names = bin_file_names(command);
    auto stamped = stamp_bin_entries(bin->get(), std::vector<std::string>(names.begin(), names.end()));
    if (!stamped) return std::unexpected(std::move(stamped.error()));
    snapshot.entries = std::move(*stamped);
    observed.changed = true;
  } else if (!installed) {
    return std::unexpected(std::move(installed.error().error));
  } else {
    // An installed set is stamped from its inspected entries; with none installed, only the bin
    // file names are recorded, unstamped.
    snapshot.entries = *installed ? stamped_snapshot_entries((*installed)->entries)
                                  : unstamped_snapshot_entries(bin_file_names(command));
  }
  auto root = read_handle_identity(prefix->get());
  if (!root) return std::unexpected(std::move(root.error()));
  auto bin_identity = read_handle_identity(bin->get());
  if (!bin_identity) return std::unexpected(std::move(bin_identity.error()));
  // Prefix and bin identities go into the snapshot so a later check can detect either directory
  // being replaced.
  snapshot.root_identity = *root;
  snapshot.bin_identity = *bin_identity;
  // The launch check runs on the finished snapshot, and its failure fails the observation.
  if (auto s = observe_and_check_launch(snapshot, prefix_path, command); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return observed;
}

}  // namespace

Result<Snapshot> snapshot_exposure(const std::string& prefix_path, std::string_view command,
                                   std::string_view member, std::optional<std::string_view> switched_to) {
  // keep_changed is false here, so a changed bin set is refused unless switched_to admits it.
  auto observed = observe_bin_snapshot(prefix_path, command, member, false, switched_to);
  if (!observed) return std::unexpected(std::move(observed.error()));
  return std::move(observed->snapshot);
}

Status seal_staged_version(Installation& installation, const std::vector<TreeEntry>& extracted,
                           FileStampMemo* sealed_files) {
  const int prefix = installation.prefix.get();
  InstallationRecord& record = installation.record;
  // The prefix and the launch snapshot are checked again before sealing.
  if (auto s = recheck_installation_prefix(installation); !s) return s;
  if (auto s = observe_and_check_launch(record.launch, installation.prefix_path, record.command); !s) return s;
  if (!record.stage_identity) return store_error();
  std::string sealed;
  {
    // The stage name must still hold the recorded stage.
    auto stage = open_recorded_directory(prefix, record.stage, *record.stage_identity);
    if (!stage) return std::unexpected(std::move(stage.error()));
    auto quarantine = open_child_directory(prefix, record.quarantine);
    if (!quarantine) return std::unexpected(std::move(quarantine.error()));
    // The quarantine name must be free before sealing.
    if (*quarantine) return store_error();
    auto version = open_child_directory(prefix, record.version);
    if (!version) return std::unexpected(std::move(version.error()));
    // The version name must hold the recorded previous tree if one was recorded, and nothing
    // otherwise.
    if (*version) {
      auto identity = read_handle_identity((*version)->get());
      if (!identity) return std::unexpected(std::move(identity.error()));
      if (!record.previous_identity || *record.previous_identity != *identity) return store_error();
    } else if (record.previous_identity) {
      return store_error();
    }
    // The stage is sealed only as the extraction left it; the walk that
    // digests it also lists what it digested.
    auto observed = observe_stage_digest(stage->get(), sealed_files);
    if (!observed) return std::unexpected(std::move(observed.error()));
    // After sorting, the walked entries must equal the tree built from the extraction.
    if (auto s = check_stage_as_extracted(std::move(observed->entries), extracted); !s) return s;
    if (*version) {
      // The previous tree must still digest as recorded.
      auto previous = stage_digest_of_tree((*version)->get());
      if (!previous) return std::unexpected(std::move(previous.error()));
      if (!record.previous_digest || *previous != *record.previous_digest) return store_error();
    } else if (record.previous_digest) {
      return store_error();
    }
    // A tree found without a receipt is adopted when it is the stage's bytes;
    // any other is someone's own and is kept aside, as a changed receipted
    // tree is, rather than refused: a refusal would leave the version's name
    // taken by a tree no install could ever replace.
    if (record.legacy) {
      if (!record.previous_digest) return store_error();
      // Equal digests leave legacy set, and the tree is adopted; unequal ones clear legacy and
      // mark the tree to be kept aside, either on an existing KeptAside or on a new one.
      if (observed->digest != *record.previous_digest) {
        record.legacy = false;
        if (record.kept_aside) {
          record.kept_aside->tree = true;
        } else {
          record.kept_aside = KeptAside{kept_aside_name(record.command, record.stage), true, false};
        }
      }
    }
    sealed = std::move(observed->digest);
  }
  // The record moves to promoting with the sealed digest and is persisted before promote_stage
  // renames anything, then moves to promoted once promotion returns.
  record.sealed_digest = std::move(sealed);
  record.phase = StagePhase::promoting;
  if (auto s = put_installation_record(installation); !s) return s;
  if (auto s = promote_stage(installation, sealed_files); !s) return s;
  record.phase = StagePhase::promoted;
  return put_installation_record(installation);
}

Status put_version_anew(Installation& installation, const ArtifactRow& row, VerifiedArtifact&& consumed) {
  VerifiedArtifact artifact = std::move(consumed);
  InstallationRecord& record = installation.record;
  const int prefix = installation.prefix.get();
  // Only a promoted record with a sealed digest for this same artifact can have its version put
  // anew.
  if (record.phase != StagePhase::promoted || !record.sealed_digest || record.artifact_sha256 != row.sha256) {
    return store_error();
  }
  // The artifact must match the row's hash and length before it is read.
  if (artifact.expected_sha256 != row.sha256 || artifact.verified_length != row.byte_length) {
    return runtime_error(RuntimeErrorKind::integrity_mismatch, std::string(kArtifactDiffersMessage));
  }
  if (auto s = recheck_artifact_file(artifact); !s) return s;
  // The artifact is rewound after the recheck so extraction reads it from the start.
  rewind_verified_artifact(artifact);
  if (auto s = recheck_installation_prefix(installation); !s) return s;
  auto version = open_child_directory(prefix, record.version);
  if (!version) return std::unexpected(std::move(version.error()));
  // The version name must be empty; a standing version is not replaced.
  if (*version) return store_error();
  // The record names the new stage before anything is unpacked into it, and
  // keeps the phase promoted: a run stopped from here finds the stage its
  // own and begins this again.
  if (auto made = os::make_directory_at(prefix, record.stage, 0777); !made) {
    return std::unexpected(software_store_error_from_os(made.error(), record.stage));
  }
  // O_NOFOLLOW refuses a link placed at the stage name after it was made.
  auto stage = os::open_at(prefix, record.stage, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!stage) return store_os_error(stage.error());
  if (auto moded = os::change_mode_fd(stage->get(), kCreatedDirectoryMode); !moded) {
    return store_os_error(moded.error());
  }
  auto identity = read_handle_identity(stage->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (auto s = sync_directory_handle(prefix); !s) return s;
  record.stage_identity = *identity;
  // The record is persisted with the new stage identity before extraction begins.
  if (auto s = put_installation_record(installation); !s) return s;
  const std::string stage_path = installation.prefix_path + "/" + record.stage;
  auto extracted = extract_into_stage(row, artifact, stage_path, record.command, record.member, stage->get());
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  auto tree = extracted_stage_tree(*extracted, record.member);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (auto s = make_member_executable(stage->get(), record.member); !s) return s;
  // The tree built from the entry list drives durability here; on this path the stage is checked
  // only by the final digest, not compared entry by entry.
  if (auto s = make_stage_durable(stage->get(), *tree); !s) return s;
  if (auto s = close_verified_artifact(std::move(artifact)); !s) return s;
  auto digest = stage_digest_of_tree(stage->get());
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The rebuilt stage must digest exactly as the sealed one did, so the version put anew holds the
  // promoted bytes.
  if (*digest != *record.sealed_digest) return store_error();
  // The stage handle is closed before the rename.
  stage->reset();
  if (auto moved = os::rename_at_noreplace(prefix, record.stage, prefix, record.version); !moved) {
    return std::unexpected(software_store_error_from_os(moved.error(), record.version));
  }
  auto placed = open_recorded_directory(prefix, record.version, *record.stage_identity);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return sync_directory_handle(prefix);
}

Result<InstalledVersion> install_software_artifact(const InstallRequest& request, const ArtifactRow& row,
                                                   VerifiedArtifact&& consumed, const std::string& prefix_path,
                                                   const OperationRef& operation, const ExposeCommand& expose) {
  VerifiedArtifact artifact = std::move(consumed);
  // Refused first if other work is pending in the prefix.
  if (auto s = open_idle_prefix(request.command, prefix_path, operation); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (artifact.expected_sha256 != row.sha256 || artifact.verified_length != row.byte_length) {
    return runtime_error(RuntimeErrorKind::integrity_mismatch, std::string(kArtifactDiffersMessage));
  }
  if (auto s = recheck_artifact_file(artifact); !s) return std::unexpected(std::move(s.error()));
  rewind_verified_artifact(artifact);
  // For a bare executable the member is the command name itself, so command tool gives member
  // tool.
  const std::string member = row.kind == ArtifactKind::bare_executable ? request.command : row.member;
  // The command and version must be single components, the member a plain relative path, and the
  // row's hash a sha256 digest.
  if (!is_single_component_name(request.command) || !is_single_component_name(request.version) ||
      !is_plain_relative_path(member) || !is_sha256_digest(row.sha256)) {
    return store_error();
  }
  // Not inside a prefix, so the umask may narrow it further.
  if (auto made = os::make_directory_chain(prefix_path, 0755); !made) {
    return std::unexpected(software_store_error_from_os(made.error(), prefix_path));
  }

  // The record key is the pending installation of this command, so record_exists_in_store below
  // refuses a second one.
  Installation installation{prefix_path, {}, RecordKey::pending(RecordKind::installation, request.command), {}};
  auto prefix = open_directory_path(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  installation.prefix = std::move(*prefix);
  const int prefix_fd = installation.prefix.get();
  // From here on the prefix is named by its canonical path alone: the
  // stage's path, the link in `bin` and the reply all use it.
  auto canonical_prefix = canonical_prefix_of(prefix_path, prefix_fd);
  if (!canonical_prefix) return std::unexpected(std::move(canonical_prefix.error()));
  // installation.prefix_path is replaced by the canonical text, and prefix_text copies it.
  installation.prefix_path = *canonical_prefix;
  const std::string prefix_text = installation.prefix_path;
  // The operation passed in must be the prefix's active one.
  if (auto s = expect_active_operation(prefix_fd, operation); !s) return std::unexpected(std::move(s.error()));
  auto recorded = record_exists_in_store(prefix_fd, installation.key);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (*recorded) return store_error();
  // The previous tree is settled before the bin snapshot and the record, so the record carries its
  // identity, digest and entries.
  auto previous = settle_previous_tree(prefix_fd, request.command, request.version);
  if (!previous) return std::unexpected(std::move(previous.error()));
  // With keep_changed true, a bin set that changed since it was recorded is stamped and kept aside
  // instead of refused.
  auto launch = observe_bin_snapshot(prefix_text, request.command, member, true);
  if (!launch) return std::unexpected(std::move(launch.error()));
  auto token = make_unique_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto root = read_handle_identity(prefix_fd);
  if (!root) return std::unexpected(std::move(root.error()));

  InstallationRecord& record = installation.record;
  record.schema_version = kInstallationSchemaVersion;
  record.command = request.command;
  record.version = request.version;
  record.member = member;
  // Stage and quarantine share one token, giving names such as .incoming-tool-T and
  // .replaced-tool-T for command tool and token T.
  record.stage = ".incoming-" + request.command + "-" + *token;
  record.quarantine = ".replaced-" + request.command + "-" + *token;
  record.root_identity = *root;
  record.previous_identity = previous->identity;
  record.previous_digest = std::move(previous->digest);
  record.previous_entries = std::move(previous->entries);
  record.legacy = previous->legacy;
  record.artifact_sha256 = row.sha256;
  record.phase = StagePhase::preparing;
  record.launch = std::move(launch->snapshot);
  record.operation = operation;
  // A KeptAside is recorded when the previous tree or the bin set changed, noting which of the two
  // did.
  if (previous->changed || launch->changed) {
    record.kept_aside = KeptAside{kept_aside_name(request.command, record.stage), previous->changed, launch->changed};
  }
  // The record is persisted at phase preparing, before the stage exists.
  if (auto s = put_installation_record(installation); !s) return std::unexpected(std::move(s.error()));

  if (auto s = recheck_installation_prefix(installation); !s) return std::unexpected(std::move(s.error()));
  if (auto s = create_stage(installation); !s) return std::unexpected(std::move(s.error()));
  const std::string stage_path = prefix_text + "/" + record.stage;
  if (auto s = recheck_installation_prefix(installation); !s) return std::unexpected(std::move(s.error()));
  std::vector<TreeEntry> written;
  std::uint64_t files = 0;
  {
    auto stage = open_recorded_directory(prefix_fd, record.stage, *record.stage_identity);
    if (!stage) return std::unexpected(std::move(stage.error()));
    auto extracted = extract_into_stage(row, artifact, stage_path, request.command, member, stage->get());
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    // files counts every entry the extractor returned, directories included.
    files = extracted->size();
    auto tree = extracted_stage_tree(*extracted, member);
    if (!tree) return std::unexpected(std::move(tree.error()));
    written = std::move(*tree);
    if (auto s = make_member_executable(stage->get(), member); !s) return std::unexpected(std::move(s.error()));
    if (auto s = make_stage_durable(stage->get(), written); !s) return std::unexpected(std::move(s.error()));
    // The artifact is closed once the stage is durable.
    if (auto s = close_verified_artifact(std::move(artifact)); !s) return std::unexpected(std::move(s.error()));
  }
  // The count is recorded after the stage is durable and before sealing.
  if (auto s = record_extracted_files(installation, files); !s) return std::unexpected(std::move(s.error()));
  // What the seal read is not read again after the rename or for the
  // receipt, unless its stamp changed in between.
  FileStampMemo sealed_files;
  if (auto s = seal_staged_version(installation, written, &sealed_files); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // These paths are built before finish_installation consumes the installation.
  const std::string version_path = prefix_text + "/" + request.version;
  const std::string command_path = prefix_text + "/bin/" + request.command;
  // The command is exposed after sealing and promotion, and before finish_installation writes the
  // receipt and removes the previous tree.
  if (auto s = expose_installed_version(installation, expose); !s) return std::unexpected(std::move(s.error()));
  if (auto s = finish_installation(std::move(installation), &sealed_files); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return InstalledVersion{request.version, version_path, command_path, files};
}

}  // namespace vss::software
