/*
 * Points a command's bin entries (the command link, a version file and a launch manifest) at one
 * installed version under a prefix, by writing each under a hidden incoming name and renaming it
 * over its final name. expose derives and checks the paths, then builds a PreparationBinding that
 * states exactly what each final name must hold. prepare_switch stores that binding in a
 * preparation record keyed by the command, or reloads a stored one. The incoming files are then
 * written, and commit_incoming_entries runs three passes in order: check, rename, then verify and
 * delete the record. A stored record is reused with its incoming names, so a later call that
 * derives the same binding resumes an interrupted switch.
 */
#include "setup_core/software/exposure/switch.hpp"

#include <optional>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/exposure/incoming_entries.hpp"
#include "setup_core/software/launch/launch_check.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/foreign_command.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss::software {
namespace {

// What a switch derives from its arguments before it touches anything.
struct SwitchPaths {
  std::string prefix_path;
  std::string command_name;   // final name 0
  std::string relative;       // <version>/<member>, as given
  // The relative path without its version component; it must be valid UTF-8 and goes into the
  // binding.
  std::string member;
};

// Joins components from index `from` to the end with '/'; yields an empty string when `from` is at
// or past the end.
std::string join_components(const std::vector<std::string_view>& components, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < components.size(); ++i) {
    if (i > from) joined += '/';
    joined += components[i];
  }
  return joined;
}

// The prefix is the parent of the command path's parent; the executable
// must lie beneath <prefix>/<version>, compared by whole components.
Result<SwitchPaths> derive_switch_paths(const std::string& executable_path, const std::string& command_path,
                                        std::string_view version, std::string_view command) {
  const std::optional<std::string> bin_path = parent_path(command_path);
  if (!bin_path) return store_error();
  const std::optional<std::string> prefix_path = parent_path(*bin_path);
  if (!prefix_path) return store_error();
  const std::optional<std::string> name = file_name(command_path);
  // The final name of the command must be the set's own name, which the
  // predecessor's names and the record's names are checked against.
  if (!name || *name != command || !text::is_valid_utf8(*name)) return store_error();
  if (!executable_path.starts_with('/') || !prefix_path->starts_with('/')) return store_error();
  const std::vector<std::string_view> prefix_components = path_components(*prefix_path);
  const std::vector<std::string_view> executable_components = path_components(executable_path);
  // Needs one component past the prefix for the version and at least one more for the member, so a
  // two-component prefix needs an executable of at least four components.
  if (executable_components.size() < prefix_components.size() + 2) return store_error();
  for (std::size_t i = 0; i < prefix_components.size(); ++i) {
    if (executable_components[i] != prefix_components[i]) return store_error();
  }
  // Example: with prefix /opt/p and version 1.2, /opt/p/1.2/bin/x passes and gives relative
  // 1.2/bin/x and member bin/x.
  if (executable_components[prefix_components.size()] != version) return store_error();
  SwitchPaths paths;
  paths.prefix_path = *prefix_path;
  paths.command_name = *name;
  paths.relative = join_components(executable_components, prefix_components.size());
  paths.member = join_components(executable_components, prefix_components.size() + 1);
  if (!text::is_valid_utf8(paths.member)) return store_error();
  return paths;
}

// Turns backslashes into '/' so the manifest's relative path uses forward slashes only.
std::string slash_separators(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::vector<std::string> name_list(const BinFileNames& names) { return {names.begin(), names.end()}; }

// True when any of the three live entries is missing or differs from what
// the switch would write.
bool bin_differs_from_expected(const std::vector<SnapshotEntry>& live, const std::array<Expected, kBinFileCount>& expected) {
  // Entries are compared by position, so live must follow the order of expected and hold at least
  // as many entries.
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    const std::optional<PrefixStamp>& stamp = live[index].second;
    if (!stamp || !stamp_meets_expected(*stamp, expected[index])) return true;
  }
  return false;
}

// Before the switch records its preparation, each final name must still
// hold what the predecessor recorded, or nothing: one that holds anything
// else was put there since by someone, and is named with the line that
// moves it out.
Status check_untouched_since(const std::vector<SnapshotEntry>& live, const std::vector<SnapshotEntry>& predecessor,
                             const std::string& prefix_path, std::string_view command) {
  // Both lists must name the same entries in the same order; a length mismatch is refused
  // outright.
  if (live.size() != predecessor.size()) return store_error();
  for (std::size_t index = 0; index < live.size(); ++index) {
    const std::optional<PrefixStamp>& now = live[index].second;
    const std::optional<PrefixStamp>& then = predecessor[index].second;
    if (live[index].first != predecessor[index].first) return store_error();
    // A name emptied since holds nothing to write over.
    if (!now || (then && same_stamp(*now, *then))) continue;
    // Reached when the name holds something and the predecessor recorded either nothing there or a
    // different stamp.
    return changed_final_entry_error(prefix_path, command, live[index].first);
  }
  return {};
}

// The five conditions a stored or new record must meet for this binding.
bool record_fits(const PreparationRecord& record, const PreparationBinding& binding, std::string_view command) {
  if (record.schema_version != kPreparationSchemaVersion) return false;
  const PreparationBinding& stored = record.binding;
  if (stored.root_identity != binding.root_identity || stored.bin_identity != binding.bin_identity ||
      stored.predecessor_digest != binding.predecessor_digest || stored.version != binding.version ||
      stored.member != binding.member || !same_bin_names(stored.names, binding.names) ||
      !same_expected_states(stored.expected, binding.expected)) {
    return false;
  }
  // Matches the start of every name incoming_name builds for this command.
  const std::string incoming_start = "." + std::string(command) + ".incoming-";
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    const PreparationEntry& entry = record.entries[index];
    // Each temporary name must be one component with that start, unique within the record and
    // distinct from every final name, so no rename targets another incoming entry or overwrites a
    // name it should fill.
    if (!is_single_component_name(entry.temporary) || !entry.temporary.starts_with(incoming_start)) return false;
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (record.entries[earlier].temporary == entry.temporary) return false;
    }
    for (const std::string& name : binding.names) {
      if (entry.temporary == name) return false;
    }
    const Expected& expected = binding.expected[index];
    // A link entry carries no identity; a sealed regular file must carry one whose device and
    // inode match the sealed stamp.
    if (expected.link && entry.identity) return false;
    if (!expected.link && entry.sealed &&
        (!entry.identity || entry.identity->device != entry.sealed->device ||
         entry.identity->inode != entry.sealed->inode)) {
      return false;
    }
    // Whatever is already sealed must still meet this binding's expectation.
    if (entry.sealed && !stamp_meets_expected(*entry.sealed, expected)) return false;
  }
  return true;
}

// Pass one: every entry sealed, every final name still the old entry or
// already the new one.
Status check_ready(const PendingSwitch& pending, const std::vector<SnapshotEntry>& predecessor) {
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    // An entry not yet done stops the whole switch before anything is renamed.
    auto done = incoming_entry_done(pending, index);
    if (!done) return std::unexpected(std::move(done.error()));
    const PreparationEntry& entry = pending.record.entries[index];
    if (!entry.sealed) return store_error();
    // The command's name is passed only for the error that names a changed entry.
    if (auto s = check_final_entry(pending.prefix_path, pending.record.binding.names[kCommandIndex], predecessor, pending.bin, index, *entry.sealed); !s) return s;
  }
  // The directories are rechecked once, after every entry has passed and before pass two renames
  // anything.
  return recheck_switch_directories(pending);
}

// Pass two: each incoming entry renamed over its final name; one already
// renamed by an earlier attempt is found gone and skipped.
Status rename_entries(const PendingSwitch& pending, const std::vector<SnapshotEntry>& predecessor) {
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    auto done = incoming_entry_done(pending, index);
    if (!done) return std::unexpected(std::move(done.error()));
    const PreparationEntry& entry = pending.record.entries[index];
    if (!entry.sealed) return store_error();
    // Each final name is checked again right before its own rename, because it may have changed
    // since pass one.
    if (auto s = check_final_entry(pending.prefix_path, pending.record.binding.names[kCommandIndex], predecessor, pending.bin, index, *entry.sealed); !s) return s;
    auto incoming = file_stamp(pending.bin, entry.temporary, kSwitchEntryLimit);
    if (!incoming) return std::unexpected(std::move(incoming.error()));
    // An incoming name that is gone was renamed by an earlier attempt; the check above accepted
    // its final name because it matches the sealed stamp.
    if (*incoming) {
      auto renamed = os::rename_at(pending.bin, entry.temporary, pending.bin, pending.record.binding.names[index]);
      if (!renamed) return std::unexpected(software_store_error_from_os(renamed.error()));
      // The bin directory is synced after each rename, before the next entry is handled.
      if (auto s = sync_directory_handle(pending.bin); !s) return s;
    }
    if (auto s = recheck_switch_directories(pending); !s) return s;
  }
  return {};
}

// Pass three: nothing left under an incoming name, every final name the
// sealed entry; then the record goes.
Status verify_and_release(const PendingSwitch& pending) {
  for (std::size_t index = 0; index < kBinFileCount; ++index) {
    const PreparationEntry& entry = pending.record.entries[index];
    auto incoming = file_stamp(pending.bin, entry.temporary, kSwitchEntryLimit);
    if (!incoming) return std::unexpected(std::move(incoming.error()));
    // Anything still under an incoming name means its rename did not happen.
    if (*incoming) return store_error();
    auto final_entry = file_stamp(pending.bin, pending.record.binding.names[index], kSwitchEntryLimit);
    if (!final_entry) return std::unexpected(std::move(final_entry.error()));
    if (!*final_entry || !entry.sealed || !same_stamp(**final_entry, *entry.sealed)) return store_error();
  }
  // The record is deleted only once every final name matches its sealed stamp, and the prefix is
  // synced afterwards so the deletion reaches disk.
  if (auto s = delete_record(pending.prefix, pending.key); !s) return s;
  return sync_directory_handle(pending.prefix);
}

}  // namespace

// Example: command tool, token abc and index 2 give .tool.incoming-abc-2.
std::string incoming_name(std::string_view command, std::string_view token, std::size_t index) {
  std::string name = ".";
  name += command;
  name += ".incoming-";
  name += token;
  name += '-';
  name += std::to_string(index);
  return name;
}

namespace {

// Shared body of expose_command and expose_recorded_command; recorded_digest, when present,
// replaces the digest observed from the tree.
Status expose(const std::string& executable_path, const std::string& command_path, std::string_view version,
              std::string_view command, const Snapshot& predecessor,
              const std::optional<std::string_view>& recorded_digest) {
  auto paths = derive_switch_paths(executable_path, command_path, version, command);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto prefix = open_directory_path(paths->prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // The launch is checked against the predecessor before anything is read or written.
  if (auto s = check_launch(predecessor, paths->prefix_path, command); !s) return s;
  // The executable's handles stay open until the switch ends. A switch that
  // writes the recorded digest reads nothing of the tree: what it writes was
  // sealed when it prepared, whatever the tree holds since (a file of it
  // deleted included).
  std::optional<ObservedPayload> executable;
  if (!recorded_digest) {
    auto observed = exposure_to_store_error(observe_exposure(prefix->get(), paths->relative));
    if (!observed) return std::unexpected(std::move(observed.error()));
    executable = std::move(*observed);
  }
  // The manifest's bytes are fixed here, so the length and digest expected for it below are
  // exactly what the incoming file must hold.
  const std::string manifest =
      write_manifest_json(LaunchManifest{1, std::string(version), slash_separators(paths->relative),
                                         recorded_digest ? std::string(*recorded_digest) : executable->digest});
  auto bin = open_read_at(prefix->get(), "bin");
  if (!bin) return std::unexpected(software_store_error_from_os(bin.error()));

  PreparationBinding binding;
  auto link = link_expectation(executable_path);
  if (!link) return std::unexpected(std::move(link.error()));
  auto root_identity = read_handle_identity(prefix->get());
  if (!root_identity) return std::unexpected(std::move(root_identity.error()));
  auto bin_identity = read_handle_identity(bin->get());
  if (!bin_identity) return std::unexpected(std::move(bin_identity.error()));
  binding.root_identity = *root_identity;
  binding.bin_identity = *bin_identity;
  // The predecessor is bound by the digest of its JSON form, so a record prepared against another
  // predecessor fails record_fits.
  binding.predecessor_digest = digest_bytes(snapshot_json(predecessor));
  binding.version = std::string(version);
  binding.member = paths->member;
  binding.names = bin_file_names(command);
  binding.names[kCommandIndex] = paths->command_name;
  binding.expected[kCommandIndex] = std::move(*link);
  // The version file and the manifest are expected as regular files, not links, with these exact
  // bytes and the incoming file mode.
  binding.expected[kVersionFileIndex] = Expected{version.size(), digest_bytes(version), false, kIncomingFileMode};
  binding.expected[kManifestFileIndex] = Expected{manifest.size(), digest_bytes(manifest), false, kIncomingFileMode};

  if (auto s = settle_software_store(prefix->get()); !s) return s;
  // Whether a record exists decides between a fresh switch and a resumed one.
  auto recorded = record_exists_in_store(prefix->get(), preparation_key(std::string(command)));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (!*recorded) {
    // Without a record `bin` must be untouched since the predecessor was
    // taken, unless it already exposes exactly this version.
    auto live = stamp_bin_entries(bin->get(), name_list(binding.names));
    if (!live) return std::unexpected(std::move(live.error()));
    // A bin that already holds exactly the expected entries needs no switch, and no record is
    // written.
    if (!bin_differs_from_expected(*live, binding.expected)) return {};
    if (auto s = check_launch(predecessor, paths->prefix_path, command); !s) return s;
    if (auto s = check_untouched_since(*live, predecessor.entries, paths->prefix_path, command); !s) return s;
  }
  // With a record present the untouched check is skipped; prepare_switch reloads the record, which
  // must fit this binding.
  auto pending = prepare_switch(paths->prefix_path, prefix->get(), bin->get(), command, binding);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // The version file, the manifest and then the command link are placed under their incoming names
  // before the commit's first pass.
  if (auto s = write_incoming_file(*pending, kVersionFileIndex, version); !s) return s;
  if (auto s = write_incoming_file(*pending, kManifestFileIndex, manifest); !s) return s;
  if (auto s = link_incoming_command(*pending, executable_path); !s) return s;
  return commit_incoming_entries(std::move(*pending), predecessor.entries);
}

}  // namespace

Status expose_command(const std::string& executable_path, const std::string& command_path, std::string_view version,
                      std::string_view command, const Snapshot& predecessor) {
  return expose(executable_path, command_path, version, command, predecessor, std::nullopt);
}

Status expose_recorded_command(const std::string& executable_path, const std::string& command_path,
                               std::string_view version, std::string_view command, const Snapshot& predecessor,
                               std::string_view executable_digest) {
  return expose(executable_path, command_path, version, command, predecessor, executable_digest);
}

Result<PendingSwitch> prepare_switch(const std::string& prefix_path, int prefix, int bin, std::string_view command,
                                     const PreparationBinding& binding) {
  // The command becomes part of file names, so it must be a single component; every expected
  // length must fit kSwitchEntryLimit, the cap later used to stamp incoming entries.
  if (!is_single_component_name(command)) return store_error();
  for (const Expected& expected : binding.expected) {
    if (expected.length > kSwitchEntryLimit) return store_error();
  }
  RecordKey key = preparation_key(std::string(command));
  auto stored = get_preparation_record(prefix, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const bool fresh = !*stored;
  PreparationRecord record;
  if (fresh) {
    // A fresh record gets a new token, so its incoming names differ from those of any abandoned
    // attempt.
    auto token = make_unique_token();
    if (!token) return std::unexpected(std::move(token.error()));
    record.schema_version = kPreparationSchemaVersion;
    record.binding = binding;
    for (std::size_t index = 0; index < kBinFileCount; ++index) {
      record.entries[index].temporary = incoming_name(command, *token, index);
    }
  } else {
    // A stored record is reused as is, keeping its incoming names and sealed entries.
    record = std::move(**stored);
  }
  PreparationBinding wanted = binding;
  // Only the copy `wanted` takes the record's command expectation before the comparison; binding
  // is left unchanged.
  adopt_recorded_link(wanted.expected[kCommandIndex], record.binding.expected[kCommandIndex]);
  if (!record_fits(record, wanted, command)) return store_error();
  PendingSwitch pending{std::move(record), std::move(key), prefix_path, prefix, bin};
  // Directories are rechecked before the record is written.
  if (auto s = recheck_switch_directories(pending); !s) return std::unexpected(std::move(s.error()));
  if (fresh) {
    // Only a fresh record is stored; a reused one is already in the store.
    if (auto s = put_preparation_record(pending); !s) return std::unexpected(std::move(s.error()));
  }
  return pending;
}

Status commit_incoming_entries(PendingSwitch&& pending, const std::vector<SnapshotEntry>& predecessor) {
  // Moving into a local consumes the caller's pending switch whether or not the commit succeeds.
  const PendingSwitch consumed = std::move(pending);
  // Every entry is checked before any is renamed, and the record is released only after the
  // renames are verified.
  if (auto s = check_ready(consumed, predecessor); !s) return s;
  if (auto s = rename_entries(consumed, predecessor); !s) return s;
  return verify_and_release(consumed);
}

Status check_final_entry(const std::string& prefix_path, std::string_view command,
                         const std::vector<SnapshotEntry>& predecessor, int bin, std::size_t index,
                         const PrefixStamp& sealed) {
  // The index must address both the predecessor and the bin file set.
  if (index >= predecessor.size() || index >= kBinFileCount) return store_error();
  const auto& [name, old_stamp] = predecessor[index];
  // Each final name is stamped with its own size cap from kBinFileCaps.
  auto live = file_stamp(bin, name, kBinFileCaps[index]);
  if (!live) return std::unexpected(std::move(live.error()));
  // Nothing stands to be written over: the predecessor was moved out (by
  // hand, as a refusal below asks), and the incoming entry takes the name.
  if (!*live) return {};
  // Still the predecessor's entry, so the rename has not happened yet.
  if (old_stamp && same_stamp(**live, *old_stamp)) return {};
  const PrefixStamp& now = **live;
  // Already the sealed entry, for example after a rename by an earlier attempt; only length, mode,
  // link and content are compared.
  if (now.length == sealed.length && now.mode == sealed.mode && now.link == sealed.link &&
      now.content == sealed.content) {
    return {};
  }
  // Anything else was put there by someone else, and the error names that entry.
  return changed_final_entry_error(prefix_path, command, name);
}

}  // namespace vss::software
