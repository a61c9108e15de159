/*
 * Copies what a change is about to touch under a target into a new backup slot, and undoes a
 * change's own writes from such a slot. list_effect_write_set and list_capture_entries decide
 * which top-level paths to copy, and the refuse_* functions stop the change first when owned paths
 * are links or FIFOs, sockets or devices. capture_backup_payload (schema 1, plain copies) and
 * capture_native_payload (schema 2, a native snapshot) share one order: pick a slot name, build
 * the SlotRecord from the live target, only then create the slot, fill its payload and complete
 * it. remove_writes_outside_payload and restore_written_fields work the other way, using a
 * record's write set and ledger copy. hold_restore_source and release_restore_source pin a slot
 * for one operation and unpin it only if that operation pinned it.
 */
#include "harness_runtime/config/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "harness_runtime/backups/whole_file.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/fs/entry_kind.hpp"
#include "setup_core/fs/link_scan.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

constexpr auto kUnavailable = RuntimeErrorKind::state_unavailable;

// Every OS failure in this file is reported as state_unavailable, carrying the errno with the
// message.
std::unexpected<RuntimeError> unavailable(std::string message, int error) {
  return os::fail_with_os_error(kUnavailable, std::move(message), error);
}

std::unexpected<RuntimeError> cannot_copy(const std::string& source, const std::string& destination, int error) {
  return unavailable("cannot copy " + lossy_utf8(source) + " to " + lossy_utf8(destination), error);
}

// A link is reported as an integrity mismatch rather than an unavailable state, because the
// capture refuses it on purpose.
std::unexpected<RuntimeError> linked_entry(const std::string& path) {
  return runtime_error(RuntimeErrorKind::integrity_mismatch,
                       lossy_utf8(path) + " is a symbolic link and is not captured");
}

std::vector<std::string> to_strings(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

// Sorted by bytes, each once, none beneath another (the one above holds it).
std::vector<std::string> outermost_sorted(std::vector<std::string> paths) {
  // A path sorts before every path that extends it, so a parent is already in kept when its
  // children come up.
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::set<std::string, std::less<>> kept;
  std::vector<std::string> result;
  for (std::string& path : paths) {
    bool covered = false;
    // Only prefixes that end just before a slash are tried, so whole components are compared.
    // Example: {"a/b", "c", "a", "a"} gives "a", "a/b", "c" after sort and unique; "a/b" is
    // covered by "a", and "ab/c" would not be, so the result is {"a", "c"}.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (kept.contains(std::string_view(path).substr(0, slash))) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    kept.insert(path);
    result.push_back(std::move(path));
  }
  return result;
}

// The top-level names of a setup's home, as UTF-8 names.
Result<std::vector<std::string>> list_home_names(const std::string& home) {
  // The home itself is opened without following a link, so a linked home cannot be listed.
  auto dir = os::open_directory(os::kWorkingDirectory, home, os::DirectoryHandle::readable, os::Follow::no);
  if (!dir) return unavailable("cannot list " + lossy_utf8(home), dir.error());
  auto entries = os::list_directory(dir->get());
  if (!entries) return unavailable("cannot list " + lossy_utf8(home), entries.error());
  std::vector<std::string> names;
  for (os::DirectoryEntry& entry : *entries) {
    // Names that are not valid UTF-8 are dropped silently and never enter the write set.
    if (text::is_valid_utf8(entry.name)) names.push_back(std::move(entry.name));
  }
  return names;
}

// Tested without following a link, so a dangling link counts as present; any stat error, not only
// ENOENT, counts as absent.
bool present_in(int dirfd, const std::string& relative) {
  return os::stat_at(dirfd, relative, os::Follow::no).has_value();
}

Result<os::UniqueFd> open_target(const std::string& target) {
  // A path-only handle is enough to resolve entries beneath the target, and the target is not
  // followed if it is a link.
  auto dir = os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::path_only, os::Follow::no);
  if (!dir) return unavailable("cannot read " + lossy_utf8(target), dir.error());
  return std::move(*dir);
}

// The part of the write set the payload will not hold: for each path, its
// first component missing from the target, which the effect would create
// with everything beneath it. Paths present are captured; a path under a
// non-directory cannot be written and is left out.
Result<std::vector<std::string>> cut_write_set(int target_fd, const std::vector<std::string>& write_set) {
  std::vector<std::string> cut;
  for (const std::string& path : write_set) {
    std::string prefix;
    for (const std::string_view part : path_components(path)) {
      if (!prefix.empty()) prefix.push_back('/');
      prefix.append(part);
      // Walks the components from the top. The first missing one is cut, because everything below
      // it is new. An existing directory moves on to the next component, and an existing
      // non-directory ends the walk without a cut. Example: for "a/b/c" with only directory "a"
      // present, "a/b" is cut.
      auto st = os::stat_at(target_fd, prefix, os::Follow::no);
      if (st) {
        if (S_ISDIR(st->st_mode)) continue;
        break;
      }
      // ENOTDIR means a component turned out not to be a directory between stats; like a file in
      // the way, it adds nothing.
      if (st.error() == ENOENT) cut.push_back(prefix);
      else if (st.error() != ENOTDIR) return unavailable("cannot stat " + lossy_utf8(prefix), st.error());
      break;
    }
  }
  return outermost_sorted(std::move(cut));
}

// written-fields.json of the target's state directory as it is now.
Result<LedgerCopy> copy_ledger(const std::string& target) {
  // The ledger sits at target/<state_dir_name>/<kWrittenFieldsLedgerName>.
  const std::string path =
      join_path(join_path(target, provider_descriptor().state_dir_name), kWrittenFieldsLedgerName);
  auto bytes = read_whole_file(path, kWrittenFieldsMaxBytes);
  if (!bytes) {
    // A missing ledger becomes a copy with no bytes, which restore_written_fields later turns back
    // into removing the file.
    if (bytes.error() == ENOENT) return LedgerCopy{};
    return unavailable("cannot read " + lossy_utf8(path), bytes.error());
  }
  return LedgerCopy{std::move(*bytes)};
}

// The record a capture completes its slot with.
Result<SlotRecord> new_slot_record(std::uint32_t schema, const std::string& reference, const std::string& target,
                                   const CaptureContext& context) {
  // The target is opened and measured here, before any slot exists. The record's write_set holds
  // only the cut paths, the ones the payload will not contain, and remove_writes_outside_payload
  // relies on that.
  auto target_fd = open_target(target);
  if (!target_fd) return std::unexpected(std::move(target_fd.error()));
  auto cut = cut_write_set(target_fd->get(), context.write_set);
  if (!cut) return std::unexpected(std::move(cut.error()));
  auto ledger = copy_ledger(target);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  SlotRecord record;
  record.schema_version = schema;
  record.backup_ref = reference;
  record.operation = context.operation;
  record.operation_id = context.operation_id;
  record.target_identity_digest = context.precondition_digest;
  record.setup_id = context.setup_id;
  record.setup_definition_digest = context.setup_definition_digest;
  record.previous_written_paths = context.written_paths;
  record.previous_provider_state = context.provider_state;
  record.write_set = std::move(*cut);
  record.written_fields = std::move(*ledger);
  return record;
}

// Copies one regular file, opened beneath the target without following a
// link and without blocking, to a new file at destination.
os::OsStatus copy_regular_file(int target_fd, const std::string& entry, const std::string& destination) {
  // O_NONBLOCK keeps the open from hanging if a FIFO now stands at the entry; the S_ISREG check
  // after the fstat rejects it.
  auto source = os::open_beneath(target_fd, entry, O_RDONLY | O_NONBLOCK);
  if (!source) return os::os_failure(source.error());
  auto source_stat = os::stat_fd(source->get());
  if (!source_stat) return os::os_failure(source_stat.error());
  if (!S_ISREG(source_stat->st_mode)) return os::os_failure(EINVAL);
  const std::optional<std::string> parent = parent_path(destination);
  const std::optional<std::string> name = file_name(destination);
  // Both the parent and the file name are needed to create the copy by name inside an opened
  // directory.
  if (!parent || !name) return os::os_failure(EINVAL);
  auto parent_dir = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::path_only, os::Follow::no);
  if (!parent_dir) return os::os_failure(parent_dir.error());
  // Private until whole; the source's bits are given at the end.
  auto copy = os::open_at(parent_dir->get(), *name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600);
  if (!copy) return os::os_failure(copy.error());
  constexpr std::size_t kChunk = 1 << 20;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto got = os::read_some(source->get(), buffer.get(), kChunk);
    if (!got) return os::os_failure(got.error());
    // A zero-byte read is end of file; the copy loops in 1 MiB chunks until then.
    if (*got == 0) break;
    if (auto put = os::write_all(copy->get(), std::string_view(buffer.get(), *got)); !put) return put;
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits of st_mode.
  return os::change_mode_fd(copy->get(), source_stat->st_mode & 07777);
}

// Copies one capture entry into the payload; an entry missing from the
// target is skipped.
Status capture_entry(int target_fd, const std::string& target, const std::string& entry, const std::string& payload) {
  const std::string source = join_path(target, entry);
  const std::string destination = join_path(payload, entry);
  // O_PATH opens even what must never be read (a FIFO, a device) harmlessly.
  auto handle = os::open_beneath(target_fd, entry, O_PATH);
  if (!handle) {
    if (handle.error() == ENOENT || handle.error() == ENOTDIR) return {};
    if (handle.error() == ELOOP) return linked_entry(source);
    return unavailable("cannot stat " + lossy_utf8(source), handle.error());
  }
  auto st = os::stat_fd(handle->get());
  if (!st) return unavailable("cannot stat " + lossy_utf8(source), st.error());
  if (S_ISLNK(st->st_mode)) return linked_entry(source);
  // Anything that is neither a directory nor a regular file cannot be copied and fails with
  // EINVAL.
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) return cannot_copy(source, destination, EINVAL);
  if (const std::optional<std::string> parent = parent_path(destination)) {
    // Parents inside the payload are created as needed, with mode 0777 reduced by the process
    // umask.
    if (auto made = os::make_directory_chain(*parent, 0777); !made) {
      return unavailable("cannot create " + lossy_utf8(*parent), made.error());
    }
  }
  // Directories are copied through copy_tree_for_capture. A file is copied only after the
  // destination is checked not to be a link.
  if (S_ISDIR(st->st_mode)) return copy_tree_for_capture(source, destination);
  if (auto checked = check_not_symlink(destination); !checked) return checked;
  if (auto copied = copy_regular_file(target_fd, entry, destination); !copied) {
    return cannot_copy(source, destination, copied.error());
  }
  return {};
}

// Makes the directory of a new slot and its payload.
Result<std::string> make_slot(const BackupPool& pool, const std::string& reference, std::string_view failure) {
  const std::string slot = join_path(pool.path, reference);
  // One chain call creates both the slot directory and its payload subdirectory; the caller
  // supplies the failure wording.
  if (auto made = os::make_directory_chain(join_path(slot, kSlotPayloadName), 0777); !made) {
    return unavailable(std::string(failure), made.error());
  }
  return slot;
}

}  // namespace

// Joins the paths the effect writes with, for write_setup, every top-level name of the setup home,
// then sorts them and removes duplicates.
Result<std::vector<std::string>> list_effect_write_set(const CaptureEffectFacts& effect) {
  std::vector<std::string> paths = effect.written_paths;
  if (effect.kind == ApplyEffectKind::write_setup) {
    auto names = list_home_names(effect.setup_home);
    if (!names) return std::unexpected(std::move(names.error()));
    paths.insert(paths.end(), names->begin(), names->end());
  }
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Result<std::vector<std::string>> list_capture_entries(const std::string& target, TargetScope scope,
                                                      const std::vector<std::string>& recorded,
                                                      const CaptureEffectFacts& effect) {
  std::vector<std::string> entries = recorded;
  // For a reset, the recorded entries are replaced, not extended, by the scope's owned surface
  // names.
  if (effect.kind == ApplyEffectKind::reset) {
    // A reset empties the scope's owned surface (a project target owns only
    // its instruction file); every name of it is in the slot before it goes.
    entries = to_strings(owned_surface_names(provider_descriptor(), scope));
  }
  auto write_set = list_effect_write_set(effect);
  if (!write_set) return std::unexpected(std::move(write_set.error()));
  // Paths of the write set that already exist under the target are captured. Absent ones are left
  // to cut_write_set, which records them for removal instead.
  if (!write_set->empty()) {
    auto target_fd = open_target(target);
    if (!target_fd) return std::unexpected(std::move(target_fd.error()));
    for (std::string& path : *write_set) {
      if (present_in(target_fd->get(), path)) entries.push_back(std::move(path));
    }
  }
  // A path beneath another captured entry is dropped, so each tree is copied once.
  return outermost_sorted(std::move(entries));
}

namespace {

// What introduces the line of a refusal whose own text ends in its advice.
constexpr std::string_view kMovesThemOut = "This line moves them out";

// A FIFO, a socket or a device at or below an owned path: a backup copies
// content and never opens such an entry, so the change stops before its
// capture, naming each with what it is and the line that moves them out of
// the names this provider owns.
Status special_entries_refusal(const std::string& target, std::vector<std::string> specials) {
  // Sorted so the refusal names the entries in a stable order, whatever order the scan met them.
  std::ranges::sort(specials);
  std::string named;
  for (const std::string& special : specials) {
    if (!named.empty()) named += ", ";
    // The entry is stat'ed again only to name its kind; if that stat fails, the name is shown
    // without a kind.
    auto st = os::stat_at(os::kWorkingDirectory, join_path(target, special), os::Follow::no);
    const std::string_view kind = st ? special_entry_kind(st->st_mode) : std::string_view();
    named += lossy_utf8(special) + (kind.empty() ? std::string() : " (" + std::string(kind) + ")");
  }
  return runtime_error(RuntimeErrorKind::unsupported_native_surface,
                       "a backup captures content, and these owned paths are neither files nor folders: " + named +
                           ". Nothing has been changed. " +
                           way_on_with_line("Move them out of the namespaces this provider owns",
                                            move_out_of_owned_names_line(target, specials)));
}

}  // namespace

Status refuse_linked_owned_paths(const std::string& target, const std::vector<std::string>& entries) {
  std::vector<std::string> links;
  std::vector<std::string> specials;
  for (const std::string& entry : entries) {
    // A root the scan cannot read stops the check with the scan's own error.
    if (auto scanned = scan_tree_entries(join_path(target, entry), entry, links, &specials); !scanned) return scanned;
  }
  // Links take precedence: when any link is found, only links are reported, and special entries
  // surface in a later check.
  if (links.empty() && !specials.empty()) return special_entries_refusal(target, std::move(specials));
  if (links.empty()) return {};
  // Entries beneath one link all name it: it is named, and moved, once.
  std::ranges::sort(links);
  links.erase(std::unique(links.begin(), links.end()), links.end());
  std::string joined;
  for (const std::string& link : links) {
    if (!joined.empty()) joined += ", ";
    joined += link;
  }
  return runtime_error(RuntimeErrorKind::unsupported_native_surface,
                       "a backup captures content, and these owned paths are links rather than content: " + joined +
                           ". Nothing has been changed. Replace them with what they point at, or move them out of "
                           "the namespaces this provider owns. " +
                           way_on_with_line(kMovesThemOut, move_out_of_owned_names_line(target, links)));
}

Status refuse_special_owned_entries(const std::string& target, const std::vector<std::string>& entries) {
  std::vector<std::string> links;
  std::vector<std::string> specials;
  for (const std::string& entry : entries) {
    // A root the scan cannot look at is left to the measure, which words it.
    if (!scan_tree_entries(join_path(target, entry), entry, links, &specials)) continue;
  }
  if (specials.empty()) return {};
  return special_entries_refusal(target, std::move(specials));
}

Result<std::string> build_owned_manifest(const ValidatedTarget& target, const std::vector<std::string>& owned,
                                         const std::vector<std::string>& excluded) {
  // Special entries are looked for only after the manifest fails. If one is found, its refusal
  // replaces the manifest's error; otherwise the manifest's own error is returned.
  auto digest = build_target_manifest(target, owned, excluded);
  if (digest) return digest;
  if (auto special = refuse_special_owned_entries(target.path, owned); !special) {
    return std::unexpected(std::move(special.error()));
  }
  return digest;
}

Result<std::string> capture_backup_payload(const BackupPool& pool, const std::string& target,
                                           const std::vector<std::string>& entries, const CaptureContext& context) {
  // A slot name fixed by the context is used as given; otherwise the pool's next name is taken.
  auto reference = context.slot_name ? Result<std::string>(*context.slot_name) : next_slot_name(pool);
  if (!reference) return std::unexpected(std::move(reference.error()));
  // Measured before the slot exists: a refusal here leaves no slot at all.
  auto record = new_slot_record(1, *reference, target, context);
  if (!record) return std::unexpected(std::move(record.error()));
  // The target is opened once, and every entry is copied through this one handle.
  auto target_fd = open_target(target);
  if (!target_fd) return std::unexpected(std::move(target_fd.error()));
  const std::string slot_shown = join_path(pool.path, *reference);
  auto slot = make_slot(pool, *reference, "cannot create backup slot " + lossy_utf8(slot_shown));
  if (!slot) return std::unexpected(std::move(slot.error()));
  const std::string payload = join_path(*slot, kSlotPayloadName);
  for (const std::string& entry : entries) {
    if (auto captured = capture_entry(target_fd->get(), target, entry, payload); !captured) {
      return std::unexpected(std::move(captured.error()));
    }
  }
  // Completing the slot stores the record and applies the context's retention; until then the slot
  // holds only a payload.
  if (auto completed = complete_slot(pool, *slot, std::move(*record), context.retention); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  return std::move(*reference);
}

Result<RestoreHold> hold_restore_source(const BackupPool& pool, std::string_view operation_id,
                                        std::string_view reference) {
  // The reference text is validated before it is used to find a slot in the pool.
  auto checked = check_backup_reference(reference);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto held = hold_slot_for_operation(pool, reference, operation_id);
  if (!held) return std::unexpected(std::move(held.error()));
  // The boolean from hold_slot_for_operation records whether this call took the hold, so
  // release_restore_source can tell its own hold from an earlier one.
  return RestoreHold{std::string(reference), *held};
}

Result<bool> release_restore_source(const BackupPool& pool, const RestoreHold& hold) {
  // A hold taken before this operation is left in place, and false is returned.
  if (!hold.newly_held) return false;
  return release_slot(pool, hold.backup_ref);
}

NativeSurface native_surface_of(TargetScope scope) {
  const ProviderDescriptor& description = provider_descriptor();
  const std::string state_dir(description.state_dir_name);
  std::vector<std::string> roots = to_strings(description.native_namespaces);
  // For a project target, the namespaces of the project profile replace the default roots; if
  // several profiles match, the last one wins.
  if (scope == TargetScope::project) {
    for (const ScopedProjectionProfile& profile : description.scoped_profiles) {
      if (profile.scope == TargetScope::project) roots = to_strings(profile.native_namespaces);
    }
  }
  std::vector<std::string> excluded{state_dir};
  for (std::string_view name : description.protected_names) excluded.emplace_back(name);
  // A matching scope surface adds its names to the roots but resets the exclusions to the state
  // directory plus its own exclusions, dropping the protected names. With several matching
  // surfaces, the roots add up and the last one's exclusions stand.
  if (scope != TargetScope::user_root) {
    for (const ScopeSurface& surface : description.scope_surfaces) {
      if (surface.scope != scope) continue;
      for (std::string_view name : surface.names) roots.emplace_back(name);
      excluded = {state_dir};
      for (std::string_view name : surface.excluded) excluded.emplace_back(name);
    }
  }
  // Only the roots are sorted and deduplicated; the excluded list keeps its order.
  std::ranges::sort(roots);
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return NativeSurface{std::move(roots), std::move(excluded)};
}

Result<NativeState> measure_native_state(const std::string& target, TargetScope scope) {
  auto [roots, excluded] = native_surface_of(scope);

  std::string base = target;
  BaseRoot base_root = BaseRoot::target;
  // A scope-less target named .vexlor is walked from its parent, so the sibling .vexlor.json is
  // covered too. Example: target /p/.vexlor with root "x" walks /p with roots ".vexlor/x" and
  // ".vexlor.json".
  if (scope == TargetScope::none && file_name(target) == std::optional<std::string>(".vexlor")) {
    const std::optional<std::string> parent = parent_path(target);
    if (!parent) return runtime_error(RuntimeErrorKind::invalid_target, lossy_utf8(target) + " has no parent");
    base = *parent;
    base_root = BaseRoot::parent;
    for (std::string& root : roots) root = ".vexlor/" + root;
    roots.emplace_back(".vexlor.json");
    for (std::string& name : excluded) name = ".vexlor/" + name;
  }
  auto snapshot = walk_native_roots(base, roots, excluded);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  snapshot->base_root = base_root;
  return NativeState{std::move(base), std::move(*snapshot)};
}

Result<std::string> capture_native_payload(const BackupPool& pool, const std::string& target,
                                           const NativeState& state, const CaptureContext& context) {
  auto reference = context.slot_name ? Result<std::string>(*context.slot_name) : next_slot_name(pool);
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto record = new_slot_record(2, *reference, target, context);
  if (!record) return std::unexpected(std::move(record.error()));
  // A schema 2 record also carries the walked snapshot, which check_capture_mode later reads back
  // for a restore.
  record->native_snapshot = state.snapshot;
  auto slot = make_slot(pool, *reference, "cannot create native backup payload");
  if (!slot) return std::unexpected(std::move(slot.error()));
  // Copies the snapshot's members from the measured base, which may be the parent of the target,
  // into the payload.
  if (auto copied = materialise_native_members(state.snapshot, state.base, join_path(*slot, kSlotPayloadName));
      !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  // The held marker is written into the slot before the slot is completed.
  if (auto held = write_staged(join_path(*slot, kHeldFileName), kNativeHoldReason); !held) {
    return std::unexpected(std::move(held.error()));
  }
  if (auto completed = complete_slot(pool, *slot, std::move(*record), context.retention); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  return std::move(*reference);
}

Status remove_writes_outside_payload(const std::string& target, const std::string& payload, const SlotRecord& record) {
  // A record with no write set created nothing outside its payload, so there is nothing to remove.
  if (!record.write_set) return {};
  const std::string_view state_dir = provider_descriptor().state_dir_name;
  auto target_fd = open_target(target);
  if (!target_fd) return std::unexpected(std::move(target_fd.error()));
  for (const std::string& path : *record.write_set) {
    const std::vector<std::string_view> parts = path_components(path);
    // The state directory is never the effect's to write, whatever a record says.
    if (parts.empty() || parts.front() == state_dir) {
      return runtime_error(RuntimeErrorKind::integrity_mismatch,
                           "the write set of " + record.backup_ref + " names " + lossy_utf8(path));
    }
    // A path the payload holds is put back by the restore, so it is not removed here.
    if (present_in(os::kWorkingDirectory, join_path(payload, path))) continue;
    const std::string full = join_path(target, path);
    if (auto inside = check_inside_root(target, full); !inside) return inside;
    const std::optional<std::string> parent = parent_path(path);
    const std::string name(parts.back());
    // A top-level path, with no parent or parent ".", is removed from the target directory itself;
    // deeper ones go through a handle opened beneath the target.
    auto parent_dir = parent && *parent != "."
                          ? os::open_beneath(target_fd->get(), *parent, O_RDONLY | O_DIRECTORY)
                          : os::open_directory(os::kWorkingDirectory, target, os::DirectoryHandle::readable,
                                               os::Follow::no);
    if (!parent_dir) {
      // A parent that is gone or not a directory means the path is already absent, so it is
      // skipped.
      if (parent_dir.error() == ENOENT || parent_dir.error() == ENOTDIR) continue;
      return unavailable("cannot remove " + lossy_utf8(full), parent_dir.error());
    }
    if (auto removed = os::remove_tree_at(parent_dir->get(), name); !removed) {
      return unavailable("cannot remove " + lossy_utf8(full), removed.error());
    }
    // The parent directory is synced so the removal lasts; the result of the sync is not checked.
    fsync_directory(parent_path(full).value_or(target));
  }
  return {};
}

Status restore_written_fields(const std::string& state_directory, const SlotRecord& record) {
  // A record with no ledger copy leaves the ledger untouched. A copy with bytes rewrites the file,
  // and an empty copy removes it, where an already missing file also counts as success.
  if (!record.written_fields) return {};
  const std::string path = join_path(state_directory, kWrittenFieldsLedgerName);
  if (record.written_fields->bytes) return write_staged(path, *record.written_fields->bytes);
  if (auto removed = remove_file_synced(path); !removed && removed.error() != ENOENT) {
    return unavailable("cannot remove " + lossy_utf8(path), removed.error());
  }
  return {};
}

}  // namespace vss
