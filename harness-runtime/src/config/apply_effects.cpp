/*
 * Performs the effects of an apply on a target directory, and checks each effect before any is
 * made. check_effect_payload refuses, per effect kind, payloads that reach past the owned surface
 * or would land on files that cannot be read or no longer hold what the plan saw.
 * capture_effect_of lists, sorted, the target-relative paths an effect will write. perform_effect
 * dispatches on the effect kind and returns the paths the provider owns afterwards. Writing
 * effects first withdraw what the provider had recorded, then stage their files, syncing a batch's
 * directories once at the end or, for a bundle, committing one StagedWriteBatch.
 */
#include "harness_runtime/config/apply_effects.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "harness_runtime/backups/native_snapshot.hpp"
#include "harness_runtime/config/captured_content.hpp"
#include "harness_runtime/config/recorded_paths.hpp"
#include "harness_runtime/config/restore_slot.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/config/written_fields.hpp"
#include "harness_runtime/instruction_region/instruction_region.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/link_scan.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// The adopted directory lives inside the provider's state directory, and a legacy stamp moved
// there takes kAdoptedStampName as its name.
constexpr std::string_view kAdoptedDirectoryName = "adopted";
constexpr std::string_view kAdoptedStampName = "KELVO-VEXLOR-SETUP.json";

// Turns a runtime error into the provider-facing error that the functions here return.
std::unexpected<ProviderError> provider_failure(RuntimeError error) {
  return std::unexpected(to_provider_error(std::move(error)));
}

// The OS error number becomes the error's cause, so its description reaches the message.
std::unexpected<ProviderError> state_failure(std::string message, int os_error) {
  return provider_failure(RuntimeError(RuntimeErrorKind::state_unavailable, std::move(message), os::os_cause(os_error)));
}

std::unexpected<ProviderError> unavailable(std::string message) {
  return refusal(ProviderErrorCode::provider_unavailable, std::move(message));
}

// A path is inside a namespace when it equals the namespace or continues it after a slash. With
// space "a", both "a" and "a/b" are inside, but "ab" is not.
bool inside_namespace(std::string_view path, std::string_view space) {
  return path == space || (path.size() > space.size() && path.starts_with(space) && path[space.size()] == '/');
}

// The first path (sorted by bytes) outside every namespace, or none.
std::optional<std::string> first_outside(std::vector<std::string> paths, std::span<const std::string_view> surface) {
  // Sorting first makes the reported path the same whatever order the walk produced.
  std::ranges::sort(paths);
  for (std::string& path : paths) {
    if (!std::ranges::any_of(surface, [&](std::string_view space) { return inside_namespace(path, space); })) {
      return std::move(path);
    }
  }
  return std::nullopt;
}

ProviderResult<std::vector<std::string>> recorded_paths(const std::string& target, TargetScope scope) {
  return load_recorded_ownership(provider_descriptor(), target, scope);
}

// A payload file's bytes and permission bits, read through one descriptor
// opened without following a link or blocking.
struct PayloadFile {
  std::string bytes;
  mode_t permissions = 0;
};

// O_NONBLOCK keeps the open from waiting on a FIFO. The type check is made on the opened
// descriptor, so the file read is the same one that was checked. Anything but a regular file fails
// with EINVAL, and the read is limited to kTargetFileByteLimit. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
os::OsResult<PayloadFile> read_payload_file(const std::string& path) {
  auto fd = os::open_at(os::kWorkingDirectory, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto st = os::stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(EINVAL);
  auto bytes = os::read_regular_file(fd->get(), kTargetFileByteLimit);
  if (!bytes) return std::unexpected(bytes.error());
  return PayloadFile{std::move(*bytes), static_cast<mode_t>(st->st_mode & 07777)};
}

// The staged writes of one batch of files: each file takes its final mode
// and is synced before its rename; the directories they were renamed into
// are synced once each when the batch ends, whether it completed or not.
StagedWriteOptions batched(PendingDirectorySyncs& directories, std::optional<std::uint32_t> mode = std::nullopt) {
  // Without a mode the options set none, and the writer's default applies. Parent syncs are
  // deferred into directories instead of being made after each file.
  StagedWriteOptions options;
  if (mode) options.mode = static_cast<mode_t>(*mode & 07777);
  options.deferred_parent_sync = &directories;
  return options;
}

// The result is computed before this call, as its argument, so the pending directories are synced
// after the writes whether they succeeded or failed. The writes' result is returned untouched.
template <typename Result>
Result syncing_directories_after(PendingDirectorySyncs& directories, Result result) {
  directories.sync_all();
  return result;
}

// A relative path beneath a walk.
std::string child_of(const std::string& relative, std::string_view name) {
  // Example: "" with "a" gives "a", and "a" with "b" gives "a/b".
  return relative.empty() ? std::string(name) : relative + "/" + std::string(name);
}

// Every entry beneath directory (directories too), as paths "{prefix}/...",
// without following a link. Staging leftovers are passed over.
ProviderResult<std::vector<std::string>> list_tree_paths(const std::string& directory, const std::string& prefix) {
  // Walks depth first with an explicit stack, so the result is unsorted and callers sort it.
  // Filesystem paths are joined from the raw entry names, while the listed relative paths use
  // their lossy UTF-8 form, so the walk still reaches entries whose names are not UTF-8.
  struct Pending {
    std::string path;
    std::string relative;
  };
  std::vector<Pending> stack{{directory, prefix}};
  std::vector<std::string> paths;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    auto handle =
        os::open_directory(os::kWorkingDirectory, current.path, os::DirectoryHandle::readable, os::Follow::no);
    if (!handle) return state_failure("cannot list " + lossy_utf8(current.path), handle.error());
    auto entries = os::list_directory(handle->get());
    if (!entries) return state_failure("cannot read an entry of " + lossy_utf8(current.path), entries.error());
    for (const os::DirectoryEntry& entry : *entries) {
      if (is_staging_file_name(entry.name)) continue;
      std::string relative = child_of(current.relative, lossy_utf8(entry.name));
      auto st = os::stat_at(handle->get(), entry.name, os::Follow::no);
      // A directory is both listed and pushed for a later walk. An entry whose stat fails is still
      // listed but never entered.
      if (st && S_ISDIR(st->st_mode)) stack.push_back({join_path(current.path, entry.name), relative});
      paths.push_back(std::move(relative));
    }
  }
  return paths;
}

// The top-level entries of a payload directory with the messages of the
// payload writer.
ProviderResult<std::vector<std::string>> list_payload_names(const std::string& payload) {
  // Unlike list_tree_paths, a name that is not UTF-8 refuses the whole payload instead of being
  // converted, since each name is used as it is for both the source and the destination.
  auto handle = os::open_directory(os::kWorkingDirectory, payload, os::DirectoryHandle::readable, os::Follow::no);
  if (!handle) return state_failure("cannot list " + lossy_utf8(payload), handle.error());
  auto entries = os::list_directory(handle->get());
  if (!entries) return state_failure("cannot read an entry of " + lossy_utf8(payload), entries.error());
  std::vector<std::string> names;
  for (os::DirectoryEntry& entry : *entries) {
    if (!text::is_valid_utf8(entry.name)) {
      return provider_failure(RuntimeError(RuntimeErrorKind::state_unavailable,
                                           lossy_utf8(join_path(payload, entry.name)) +
                                               " has a name this kernel cannot represent"));
    }
    names.push_back(std::move(entry.name));
  }
  return names;
}

// Writes one payload file at target/relative. A file written whole takes the
// payload's permission bits; a merged JSON file keeps the mode it has.
ProviderResult<void> write_payload_file(const std::string& target, const std::string& relative,
                                        const std::string& source, KeyMerge key_merge,
                                        PendingDirectorySyncs& directories) {
  // The parent is checked to lie inside the target before any directory is made, so a path leading
  // out of the target creates nothing.
  auto file = read_payload_file(source);
  if (!file) return provider_failure(payload_read_error(source, file.error()));
  const std::string destination = join_path(target, relative);
  if (const auto parent = parent_path(destination)) {
    if (auto inside = check_inside_root(target, *parent); !inside) return provider_failure(inside.error());
    if (auto made = os::make_directory_chain(*parent, 0777); !made) {
      return provider_failure(payload_create_error(*parent, made.error()));
    }
  }
  // Example: with key merge on, "settings.json" keeps the mode the target file already has;
  // "notes.md", or any file while key merge is off, takes the payload file's permission bits.
  const bool keeps_mode = key_merge == KeyMerge::on && has_json_extension(relative);
  return write_owned_file(target, relative, file->bytes, key_merge,
                          batched(directories, keeps_mode ? std::nullopt : std::optional(file->permissions)));
}

// A payload directory written file by file through the owned-file writer,
// so each file is written over only while it holds what the change
// captured there; with key merging on, its JSON files gain only their
// members and are recorded. Links and special files are refused before
// anything is read.
ProviderResult<std::vector<std::string>> write_payload_directory(const std::string& target, const std::string& source,
                                                                 const std::string& relative, KeyMerge key_merge,
                                                                 PendingDirectorySyncs& directories) {
  // Paths come back prefixed with relative, which callers pass as source's own name, so joining
  // each to source's parent rebuilds its payload path. For example, payload "p" with name "d"
  // turns "d/x" into "p/d/x". Sorting by bytes puts each directory ahead of the entries beneath
  // it.
  auto paths = list_tree_paths(source, relative);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::ranges::sort(*paths);
  std::vector<std::string> written;
  const std::string base = parent_path(source).value_or(".");
  for (const std::string& path : *paths) {
    const std::string from = join_path(base, path);
    auto st = os::stat_at(os::kWorkingDirectory, from, os::Follow::no);
    if (!st) return provider_failure(payload_read_error(from, st.error()));
    // Directories are made in the target but never added to written; only files are recorded.
    if (S_ISDIR(st->st_mode)) {
      if (auto made = os::make_directory_chain(join_path(target, path), 0777); !made) {
        return provider_failure(payload_create_error(join_path(target, path), made.error()));
      }
      continue;
    }
    // A link is refused by name here. Other special files reach read_payload_file, which refuses
    // them with EINVAL.
    if (S_ISLNK(st->st_mode)) {
      return provider_failure(RuntimeError(RuntimeErrorKind::integrity_mismatch,
                                           lossy_utf8(from) + " is a symbolic link and is not written"));
    }
    if (auto put = write_payload_file(target, path, from, key_merge, directories); !put) {
      return std::unexpected(put.error());
    }
    written.push_back(path);
  }
  return written;
}

std::string state_directory_of(const std::string& target) {
  return join_path(target, provider_descriptor().state_dir_name);
}

// The slot a restore returns to: the named one, or the newest completed slot
// other than the one this apply captured.
ProviderResult<SlotRecord> choose_restore_slot(const BackupPool& pool, const std::optional<std::string>& reference,
                                               std::string_view captured_slot) {
  // A named reference, or an apply that captured no slot, goes straight to select_restore_slot.
  // Otherwise the first listed completed slot whose reference differs from the captured one is
  // taken.
  if (reference || captured_slot.empty()) return select_restore_slot(pool, reference);
  auto slots = list_completed_slots(pool);
  if (!slots) return provider_failure(std::move(slots.error()));
  for (SlotRecord& slot : *slots) {
    if (slot.backup_ref != captured_slot) return std::move(slot);
  }
  return unavailable("this target has no backup to restore");
}

ProviderResult<LoadedSlot> load_restore_slot(const BackupPool& pool, const SlotRecord& record) {
  // The reference text is validated before a slot path is built from it.
  auto reference = check_backup_reference(record.backup_ref);
  if (!reference) return provider_failure(std::move(reference.error()));
  auto loaded = load_slot(pool.path, *reference);
  if (!loaded) return provider_failure(std::move(loaded.error()));
  return std::move(*loaded);
}

std::unexpected<ProviderError> outside_surface(std::string_view backup, std::string_view path) {
  return refusal(ProviderErrorCode::unsupported_native_surface,
                 "backup " + std::string(backup) + " holds " + lossy_utf8(path) + ", which is outside the surface " +
                     std::string(provider_descriptor().provider_id) + " owns");
}

// A restore writes only inside what the scope owns: everything its slot
// names and a plain payload's entries lie in its owned namespaces, and the
// payload holds only files and directories; a native snapshot was taken over the
// very roots and exclusions the scope measures now, so it neither writes
// beyond them nor deletes what they spare.
ProviderResult<void> check_restore_payload(const std::string& target, TargetScope scope, const LoadedSlot& slot) {
  // Native checks, by example: a held root "a" missing from the live roots is refused as outside
  // the surface. A live exclusion "x" that the held snapshot does not list is refused too.
  // base_root must match exactly. Held exclusions the target no longer keeps, and live roots the
  // snapshot lacks, are allowed.
  const std::string& backup = slot.record.backup_ref;
  if (auto checked = check_slot_paths(slot, scope, ProviderErrorCode::unsupported_native_surface,
                                      RecordedSurface::owned);
      !checked) {
    checked.error().message += "; nothing was changed: restore another backup, or set backup " + backup +
                               " aside if vexlor-setup-system did not write it";
    return checked;
  }
  if (!slot.record.native_snapshot) return {};
  auto measured = measure_native_state(target, scope);
  if (!measured) return provider_failure(std::move(measured.error()));
  const NativeSnapshot& held = *slot.record.native_snapshot;
  const NativeSnapshot& live = measured->snapshot;
  for (const std::string& root : held.roots) {
    if (std::ranges::find(live.roots, root) == live.roots.end()) return outside_surface(backup, root);
  }
  for (const std::string& spared : live.excluded) {
    if (std::ranges::find(held.excluded, spared) == held.excluded.end()) {
      return refusal(ProviderErrorCode::unsupported_native_surface,
                     "backup " + backup + " does not spare " + lossy_utf8(spared) + ", which this target keeps");
    }
  }
  if (held.base_root != live.base_root) {
    return refusal(ProviderErrorCode::unsupported_native_surface,
                   "backup " + backup + " was taken from another base than this target's");
  }
  return {};
}

// The target-relative paths a native snapshot's members take in the target;
// members beside a configuration home (above the target) are left out.
std::vector<std::string> native_member_paths(const NativeSnapshot& snapshot) {
  // With a target base, every key is already target-relative. With a parent base, only keys under
  // the fixed configuration-home prefix are kept, with the prefix cut off: that prefix followed by
  // "settings.json" becomes "settings.json", and keys without the prefix are dropped.
  std::vector<std::string> paths;
  for (const auto& [key, member] : snapshot.entries) {
    if (snapshot.base_root == BaseRoot::target) {
      paths.push_back(key);
    } else if (key.starts_with(".vexlor/")) {
      paths.push_back(key.substr(std::string_view(".vexlor/").size()));
    }
  }
  return paths;
}

// Chooses and loads the slot, checks it, carries its identity into applied, writes the payload
// back, and restores the ledger. It returns the paths the slot's record names, not the list of
// files written.
ProviderResult<std::vector<std::string>> perform_restore(const EffectContext& context, const RestoreEffect& restore,
                                                         Applied& applied) {
  auto record = choose_restore_slot(context.pool, restore.backup_ref, context.captured_slot);
  if (!record) return std::unexpected(std::move(record.error()));
  auto slot = load_restore_slot(context.pool, *record);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (auto checked = check_restore_payload(context.target, context.scope, *slot); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  applied.setup_id = slot->record.setup_id;
  applied.setup_definition_digest = slot->record.setup_definition_digest;
  // carry_state_into_applied also sets setup_id and setup_definition_digest, so with a recorded
  // provider state its values replace the two taken from the record just above.
  if (slot->record.previous_provider_state) carry_state_into_applied(applied, *slot->record.previous_provider_state);
  if (!slot->record.native_snapshot) {
    // A plain payload is written back with key merge off, so each file replaces the target's copy
    // whole, after write_payload_tree has withdrawn the recorded paths.
    auto put = write_payload_tree(context.target, slot->payload, context.scope, KeyMerge::off);
    if (!put) return std::unexpected(std::move(put.error()));
  } else {
    // The base to restore into is measured again at write time rather than reused from the check.
    auto measured = measure_native_state(context.target, context.scope);
    if (!measured) return provider_failure(std::move(measured.error()));
    if (auto restored = restore_native_snapshot(*slot->record.native_snapshot, slot->payload, measured->base);
        !restored) {
      return provider_failure(std::move(restored.error()));
    }
  }
  // The files are back whole as the slot held them; so is the ledger of
  // their members, or a later remove would take back members they lack.
  if (auto ledger = restore_written_fields(state_directory_of(context.target), slot->record); !ledger) {
    return provider_failure(std::move(ledger.error()));
  }
  // A payload also holds the person's own files that lay where the captured
  // change was going to write; what the provider had written is what the
  // slot recorded, and only that may a later remove take.
  return slot->record.previous_written_paths.value_or(std::vector<std::string>{});
}

// The write goes through only where the file still holds what was captured before the change, and
// the text written is then noted for this change. create_parent is true only for a patch.
ProviderResult<void> write_instruction_text(const std::string& target, const std::string& path,
                                            const std::string& text, bool create_parent) {
  if (const auto parent = parent_path(path)) {
    if (auto inside = check_inside_root(target, *parent); !inside) return provider_failure(inside.error());
    if (create_parent) {
      if (auto made = os::make_directory_chain(*parent, 0777); !made) {
        return state_failure("cannot create " + lossy_utf8(*parent), made.error());
      }
    }
  }
  if (auto written = write_staged(path, text, expecting_captured(path)); !written) {
    return provider_failure(written.error());
  }
  note_change_wrote(path, text);
  return {};
}

ProviderResult<void> patch_instruction_file(const std::string& target, const InstructionRegionChange& change) {
  // A file that differs from what the plan saw refuses the patch as stale before anything is
  // written.
  if (auto unchanged = check_instruction_unchanged(target, change); !unchanged) return unchanged;
  return write_instruction_text(target, join_path(target, change.path), change.text, true);
}

ProviderResult<void> detach_instruction_file(const std::string& target, const InstructionRegionChange& change) {
  if (auto unchanged = check_instruction_unchanged(target, change); !unchanged) return unchanged;
  const std::string path = join_path(target, change.path);
  // The file is read again after the check, and an absent file reads as empty text.
  auto current = read_instruction_bytes(path);
  if (!current) {
    return unavailable("cannot re-read instruction surface " + lossy_utf8(path) + ": " +
                       describe_os_error(current.error()));
  }
  // A file that already holds the detached text is left untouched.
  if (*current == change.text) return {};
  // Non-empty text is written back without creating directories. Empty text removes the file, so a
  // detach that leaves nothing deletes the file instead of leaving it empty.
  if (!change.text.empty()) return write_instruction_text(target, path, change.text, false);
  if (const auto parent = parent_path(path)) {
    if (auto inside = check_inside_root(target, *parent); !inside) return provider_failure(inside.error());
  }
  return remove_owned_path(path, target);
}

std::vector<std::string> declared_paths(const PayloadFiles& files) {
  std::vector<std::string> paths;
  for (const auto& [path, file] : files.files) paths.push_back(path);
  return paths;
}

// check_setup_payload, then the scope's own surface: the next state records
// only paths inside it, so a setup reaching past it is refused before
// anything is written.
ProviderResult<void> check_setup_for_scope(const WriteSetupEffect& setup, TargetScope scope) {
  // Two surfaces are checked in turn: check_setup_payload tests against every native namespace,
  // then the home's paths are tested against the names owned in this scope. A setup can pass the
  // first check and still be refused here.
  if (auto checked = check_setup_payload(setup); !checked) return checked;
  auto paths = list_tree_paths(setup.home, "");
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (auto outside = first_outside(std::move(*paths), owned_surface_names(provider_descriptor(), scope))) {
    return refusal(ProviderErrorCode::unsupported_native_surface,
                   "setup " + setup.setup_id + " writes " + *outside + ", which is outside the surface " +
                       std::string(provider_descriptor().provider_id) + " owns");
  }
  return {};
}

// check_owned_writes for a setup's home, whose JSON files and instruction
// file are read here as write_payload_tree will read them.
ProviderResult<void> check_setup_writes(const std::string& target, TargetScope scope, const WriteSetupEffect& setup) {
  // Only JSON files and the instruction file are read, since those are the files whose contents
  // matter to the owned-write check; directories with such names are skipped. The bytes are
  // gathered in a sorted map before being copied into the payload handed to check_owned_writes.
  auto recorded = recorded_paths(target, scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  auto paths = list_tree_paths(setup.home, "");
  if (!paths) return std::unexpected(std::move(paths.error()));
  // A file where a folder of the home goes would stop the apply once its
  // journal is out: it is named now, before anything changes.
  if (auto ways = check_ways_to_target_files(target, *paths); !ways) return ways;
  std::map<std::string, std::string, std::less<>> contents;
  for (std::string& path : *paths) {
    if (!has_json_extension(path) && path != kInstructionPath) continue;
    const std::string source = join_path(setup.home, path);
    auto st = os::stat_at(os::kWorkingDirectory, source, os::Follow::no);
    if (!st) return provider_failure(payload_read_error(source, st.error()));
    if (S_ISDIR(st->st_mode)) continue;
    auto file = read_payload_file(source);
    if (!file) return provider_failure(payload_read_error(source, file.error()));
    contents.emplace(std::move(path), std::move(file->bytes));
  }
  PayloadBytes payload;
  for (const auto& [path, bytes] : contents) payload.emplace(path, bytes);
  return check_owned_writes(target, *recorded, payload, RewrittenJson::withdrawn);
}

// Whether path is one of paths or lies beneath one.
bool at_or_beneath_any(const std::string& path, const std::vector<std::string>& paths) {
  return std::ranges::any_of(paths, [&path](const std::string& owner) { return is_at_or_below(path, owner); });
}

// A restore captures each entry its payload files land on and then renames
// the file over it: one it cannot read, or that is no file, is refused now,
// before the capture. What the provider recorded is withdrawn whole first,
// and measuring the target read it already.
ProviderResult<void> check_restore_destinations(const std::string& target, const std::vector<std::string>& recorded,
                                                const std::string& payload) {
  // Payload entries at or beneath a recorded path are skipped, because they are withdrawn before
  // the restore writes. Payload entries that are directories, or that cannot be stat'ed, are
  // skipped as well.
  auto paths = list_tree_paths(payload, "");
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (const std::string& path : *paths) {
    if (at_or_beneath_any(path, recorded)) continue;
    auto st = os::stat_at(os::kWorkingDirectory, join_path(payload, path), os::Follow::no);
    if (!st || S_ISDIR(st->st_mode)) continue;
    if (auto readable = check_target_file_readable(target, join_path(target, path)); !readable) return readable;
  }
  return {};
}

// check_owned_writes for a restore, which puts a slot's payload back whole:
// no JSON file is read, but the instruction file is cut back to its region
// and keeps it when the payload holds one. A native slot reads nothing.
ProviderResult<void> check_restore_writes(const std::string& target, TargetScope scope, const LoadedSlot& slot) {
  // A plain restore puts its JSON files back whole, so none of them is read. Only the instruction
  // file is read, and only when the payload holds it as a regular file; without one, the payload
  // handed over is empty.
  if (slot.record.native_snapshot) return {};
  auto recorded = recorded_paths(target, scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (auto destinations = check_restore_destinations(target, *recorded, slot.payload); !destinations) {
    return destinations;
  }
  const std::string source = join_path(slot.payload, std::string(kInstructionPath));
  std::string instruction;
  PayloadBytes payload;
  auto st = os::stat_at(os::kWorkingDirectory, source, os::Follow::no);
  if (st && S_ISREG(st->st_mode)) {
    auto file = read_payload_file(source);
    if (!file) return provider_failure(payload_read_error(source, file.error()));
    instruction = std::move(file->bytes);
    payload.emplace(std::string(kInstructionPath), instruction);
  }
  return check_owned_writes(target, *recorded, payload, RewrittenJson::withdrawn, KeyMerge::off);
}

// The entries of a payload directory written into target, each file staged
// into the batch of directories.
ProviderResult<std::vector<std::string>> write_payload_names(const std::string& target, const std::string& payload,
                                                             const std::vector<std::string>& names, KeyMerge key_merge,
                                                             PendingDirectorySyncs& directories) {
  // With key merge on, the directory's written list is its exact file list. With key merge off,
  // the source directory is listed again through read_back_tree, and that list is recorded
  // instead. The combined list is sorted before it is returned.
  std::vector<std::string> written;
  for (const std::string& name : names) {
    const std::string source = join_path(payload, name);
    auto st = os::stat_at(os::kWorkingDirectory, source, os::Follow::no);
    if (st && S_ISDIR(st->st_mode)) {
      auto put = write_payload_directory(target, source, name, key_merge, directories);
      if (!put) return std::unexpected(std::move(put.error()));
      if (key_merge == KeyMerge::on) {
        written.insert(written.end(), put->begin(), put->end());
        continue;
      }
      auto listed = read_back_tree(source, name);
      if (!listed) return std::unexpected(std::move(listed.error()));
      written.insert(written.end(), listed->begin(), listed->end());
      continue;
    }
    if (auto put = write_payload_file(target, name, source, key_merge, directories); !put) {
      return std::unexpected(put.error());
    }
    written.push_back(name);
  }
  std::ranges::sort(written);
  return written;
}

}  // namespace

// Copies the recorded setup identity, version, components and bundle facts; setup_stable_id lands
// in setup_id.
void carry_state_into_applied(Applied& applied, const ProviderState& state) {
  applied.setup_id = state.setup_stable_id;
  applied.setup_definition_digest = state.setup_definition_digest;
  applied.setup_version = state.setup_version;
  applied.setup_version_passport_digest = state.setup_version_passport_digest;
  applied.component_refs = state.component_refs;
  applied.bundle_format = state.bundle_format;
  applied.bundle_digest = state.bundle_digest;
  applied.artifact_digest = state.artifact_digest;
}

// Stops at the first failure, leaving earlier paths withdrawn and later ones in place.
ProviderResult<void> withdraw_recorded_paths(const std::string& target, TargetScope scope) {
  auto recorded = recorded_paths(target, scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  for (const std::string& path : *recorded) {
    if (auto withdrawn = withdraw_recorded_path(target, path, KeyMerge::on); !withdrawn) return withdrawn;
  }
  return {};
}

// The first namespace that fails to be removed stops the reset before the ledger is touched.
ProviderResult<void> reset_owned_namespaces(const std::string& target, TargetScope scope) {
  // A project target owns only its instruction file; the rest of a project
  // directory is the user's, whatever its names.
  for (std::string_view space : owned_surface_names(provider_descriptor(), scope)) {
    if (auto removed = remove_tree_sparing_private(join_path(target, space), target); !removed) return removed;
  }
  // The ledger names members of files that are gone now; without one there
  // is nothing to forget.
  (void)remove_file_synced(written_fields_path(target));
  return {};
}

// The recorded paths are withdrawn before anything is written. Each end-state file is then staged
// with its own mode, written only where the target holds captured content, and noted. Parents are
// checked to lie inside the target but are never created.
ProviderResult<void> write_end_state(const std::string& target, TargetScope scope, const PayloadFiles& end_state) {
  if (auto removed = withdraw_recorded_paths(target, scope); !removed) return removed;
  PendingDirectorySyncs directories;
  const auto write_all = [&]() -> ProviderResult<void> {
    for (const auto& [relative, file] : end_state.files) {
      const std::string path = join_path(target, relative);
      if (const auto parent = parent_path(path)) {
        if (auto inside = check_inside_root(target, *parent); !inside) return provider_failure(inside.error());
      }
      if (auto written = write_staged(path, file.bytes, expecting_captured(path, batched(directories, file.mode)));
          !written) {
        return provider_failure(written.error());
      }
      note_change_wrote(path, file.bytes);
    }
    return {};
  };
  return syncing_directories_after(directories, write_all());
}

// Walks home like list_tree_paths but more strictly: a name that is not UTF-8, a control
// character, an entry that cannot be stat'ed, or any link refuses the whole setup. Staging
// leftovers are not skipped here.
ProviderResult<void> check_setup_payload(const WriteSetupEffect& setup) {
  struct Pending {
    std::string path;
    std::string relative;
  };
  std::vector<Pending> stack{{setup.home, ""}};
  std::vector<std::string> paths;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    auto handle =
        os::open_directory(os::kWorkingDirectory, current.path, os::DirectoryHandle::readable, os::Follow::no);
    auto entries = handle ? os::list_directory(handle->get())
                          : os::OsResult<std::vector<os::DirectoryEntry>>(std::unexpected(handle.error()));
    if (!entries) {
      return unavailable("cannot list " + lossy_utf8(current.path) + ": " + describe_os_error(entries.error()));
    }
    for (const os::DirectoryEntry& entry : *entries) {
      const std::string path = join_path(current.path, entry.name);
      if (!text::is_valid_utf8(entry.name)) return unavailable(lossy_utf8(path) + " is not representable as a path");
      // Every later record would refuse the path it became.
      if (text::holds_control_character(entry.name)) {
        return unavailable(text::quote_text(path) + " holds a control character, which no recorded path may hold");
      }
      auto st = os::stat_at(handle->get(), entry.name, os::Follow::no);
      if (!st) return unavailable("cannot list " + lossy_utf8(path) + ": " + describe_os_error(st.error()));
      // A link's content lies elsewhere: the payload would reach out of home.
      if (S_ISLNK(st->st_mode)) return unavailable(lossy_utf8(path) + " escaped the setup payload");
      std::string relative = child_of(current.relative, entry.name);
      // Backslashes become slashes, so a name "a\b" is checked and recorded as "a/b".
      std::ranges::replace(relative, '\\', '/');
      if (S_ISDIR(st->st_mode)) stack.push_back({path, relative});
      paths.push_back(std::move(relative));
    }
  }
  if (auto outside = first_outside(std::move(paths), provider_descriptor().native_namespaces)) {
    return refusal(ProviderErrorCode::unsupported_native_surface,
                   "setup " + setup.setup_id + " writes " + *outside + ", which is outside the surface " +
                       std::string(provider_descriptor().provider_id) + " owns");
  }
  return {};
}

// A withdrawal failure stops the write before the payload is even listed. The directories staged
// by the writes are synced once afterwards, success or not.
ProviderResult<std::vector<std::string>> write_payload_tree(const std::string& target, const std::string& payload,
                                                            TargetScope scope, KeyMerge key_merge) {
  auto recorded = recorded_paths(target, scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  for (const std::string& path : *recorded) {
    if (auto withdrawn = withdraw_recorded_path(target, path, key_merge); !withdrawn) {
      return std::unexpected(std::move(withdrawn.error()));
    }
  }
  auto names = list_payload_names(payload);
  if (!names) return std::unexpected(std::move(names.error()));
  PendingDirectorySyncs directories;
  return syncing_directories_after(directories, write_payload_names(target, payload, *names, key_merge, directories));
}

// An absent state directory or adopted directory passes, because adopt creates it; any other
// lookup failure refuses. Lookups beneath the state directory go through its handle with
// stat_beneath, not through the path text.
ProviderResult<void> check_adopt_destination(const std::string& state_directory, const std::string& stamp_path) {
  auto state_dir = os::open_directory(os::kWorkingDirectory, state_directory, os::DirectoryHandle::path_only,
                                      os::Follow::no);
  if (!state_dir) {
    if (state_dir.error() == ENOENT) return {};
    return unavailable(lossy_utf8(state_directory) + " exists but is not a plain directory");
  }
  const std::string adopted = join_path(state_directory, kAdoptedDirectoryName);
  auto directory = os::stat_beneath(state_dir->get(), std::string(kAdoptedDirectoryName));
  if (!directory) {
    if (directory.error() == ENOENT) return {};
    return unavailable(lossy_utf8(adopted) + " cannot be created: " + describe_os_error(directory.error()));
  }
  if (!S_ISDIR(directory->st_mode)) {
    return unavailable(lossy_utf8(adopted) +
                       " exists but is not a plain directory; set it aside, then run adopt again");
  }
  const std::string destination = join_path(adopted, kAdoptedStampName);
  auto existing = os::stat_beneath(state_dir->get(), join_path(kAdoptedDirectoryName, kAdoptedStampName));
  // A stamp already in place is reported as EEXIST, and any lookup error other than ENOENT is
  // reported as itself.
  if (existing || existing.error() != ENOENT) {
    return unavailable(lossy_utf8(stamp_path) + " could not be moved to " + lossy_utf8(destination) + ": " +
                       describe_os_error(existing ? EEXIST : existing.error()));
  }
  return {};
}

// Checks first, then makes the adopted directory when needed, accepting one that already exists.
// It then moves the stamp into that directory with a no-replace rename between directory handles.
ProviderResult<void> adopt_legacy_setup(const std::string& state_directory, const std::string& stamp_path) {
  if (auto checked = check_adopt_destination(state_directory, stamp_path); !checked) return checked;
  const std::string adopted = join_path(state_directory, kAdoptedDirectoryName);
  const std::string adopted_name(kAdoptedDirectoryName);
  const auto cannot_create = [&](int error) {
    return unavailable(lossy_utf8(adopted) + " cannot be created: " + describe_os_error(error));
  };
  // Made and entered beneath the state directory's handle, never through a
  // link: the stamp stays inside the target's state directory.
  auto state_dir = os::open_directory(os::kWorkingDirectory, state_directory, os::DirectoryHandle::path_only,
                                      os::Follow::no);
  if (!state_dir) return cannot_create(state_dir.error());
  if (auto made = os::make_directory_at(state_dir->get(), adopted_name, 0777); !made && made.error() != EEXIST) {
    return cannot_create(made.error());
  }
  auto adopted_dir = os::open_beneath(state_dir->get(), adopted_name, O_PATH | O_DIRECTORY);
  if (!adopted_dir) return cannot_create(adopted_dir.error());
  const std::string destination = join_path(adopted, kAdoptedStampName);
  const auto not_moved = [&](int error) {
    return unavailable(lossy_utf8(stamp_path) + " could not be moved to " + lossy_utf8(destination) + ": " +
                       describe_os_error(error));
  };
  const std::optional<std::string> stamp_parent = parent_path(stamp_path);
  const std::optional<std::string> stamp_name = file_name(stamp_path);
  // A stamp path without a parent or a file name cannot be split for the rename, so it fails as
  // EINVAL.
  if (!stamp_parent || !stamp_name) return not_moved(EINVAL);
  auto stamp_dir =
      os::open_directory(os::kWorkingDirectory, *stamp_parent, os::DirectoryHandle::path_only, os::Follow::no);
  if (!stamp_dir) return not_moved(stamp_dir.error());
  // A stamp adopted before stays: a second adopt never replaces it.
  if (auto moved = os::rename_at_noreplace(stamp_dir->get(), *stamp_name, adopted_dir->get(),
                                           std::string(kAdoptedStampName));
      !moved) {
    return not_moved(moved.error());
  }
  return {};
}

// For each recorded path, a JSON file the bundle declares again loses only the members it no
// longer declares, and anything else is withdrawn whole. The result is the list of declared paths.
ProviderResult<std::vector<std::string>> write_bundle_files(const std::string& target, const PayloadFiles& files,
                                                            TargetScope scope, KnownDigests* written) {
  auto recorded = recorded_paths(target, scope);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  for (const std::string& path : *recorded) {
    const auto declared = files.files.find(path);
    // A JSON file written again keeps the members still declared; the rest
    // of its recorded members go before the new ones are merged.
    auto withdrawn = declared != files.files.end() && has_json_extension(path)
                         ? withdraw_undeclared_fields(target, path, declared->second.bytes)
                         : withdraw_recorded_path(target, path, KeyMerge::on);
    if (!withdrawn) return std::unexpected(std::move(withdrawn.error()));
  }
  // Every file is staged first, each with the bundle's mode; one sync then
  // makes them all durable before the first rename. A file the bundle
  // declared a digest for is known by it once in place.
  StagedWriteBatch batch;
  for (const auto& [path, file] : files.files) {
    StagedWriteOptions options;
    options.mode = static_cast<mode_t>(file.mode & 07777);
    options.batch = &batch;
    options.digest = file.digest;
    if (auto staged = write_owned_file(target, path, file.bytes, KeyMerge::on, options); !staged) {
      return std::unexpected(std::move(staged.error()));
    }
  }
  if (auto committed = batch.commit(); !committed) return provider_failure(std::move(committed.error()));
  // written may be null. Digests are copied only for files the batch reports, keyed by full path
  // in the batch and by target-relative path here.
  if (written != nullptr) {
    for (const auto& [path, file] : files.files) {
      if (const auto known = batch.written().find(join_path(target, path)); known != batch.written().end()) {
        written->insert_or_assign(path, known->second);
      }
    }
  }
  return declared_paths(files);
}

// An absent file reads as empty text, so absence and an empty file yield the same bytes;
// check_instruction_unchanged tells them apart with its own stat.
os::OsResult<std::string> read_instruction_bytes(const std::string& path) {
  auto bytes = read_target_file(path);
  if (!bytes && bytes.error() == ENOENT) return std::string();
  return bytes;
}

ProviderResult<void> check_instruction_unchanged(const std::string& target, const InstructionRegionChange& change) {
  const std::string path = join_path(target, change.path);
  // Presence comes from a stat that follows links. Example: the plan saw no file, then an empty
  // one appears; the digest still matches empty text, but present no longer matches, so the effect
  // is refused as stale.
  const bool present = os::stat_at(os::kWorkingDirectory, path, os::Follow::yes).has_value();
  auto bytes = read_instruction_bytes(path);
  if (!bytes) {
    return unavailable("cannot re-read instruction surface " + lossy_utf8(path) + ": " +
                       describe_os_error(bytes.error()));
  }
  if (present != change.observed_present || digest_bytes(*bytes) != change.observed_digest) {
    return refusal(ProviderErrorCode::stale, "the instruction surface changed after the plan; no effect was made");
  }
  return {};
}

// Runs before any effect is made. A restore is checked against the slot that select_restore_slot
// picks for its reference. Effects not matched below pass with no check.
ProviderResult<void> check_effect_payload(const std::string& target, TargetScope scope, const BackupPool& pool,
                                          const ApplyEffect& effect) {
  if (const auto* setup = std::get_if<WriteSetupEffect>(&effect)) {
    if (auto checked = check_setup_for_scope(*setup, scope); !checked) return checked;
    return check_setup_writes(target, scope, *setup);
  }
  if (const auto* restore = std::get_if<RestoreEffect>(&effect)) {
    auto record = select_restore_slot(pool, restore->backup_ref);
    if (!record) return std::unexpected(std::move(record.error()));
    auto slot = load_restore_slot(pool, *record);
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (auto checked = check_restore_payload(target, scope, *slot); !checked) return checked;
    return check_restore_writes(target, scope, *slot);
  }
  if (std::holds_alternative<RemoveEffect>(effect) || std::holds_alternative<RemoveWithEndStateEffect>(effect)) {
    // Both withdraw the recorded paths key by key; an end state is then
    // written whole, reading nothing.
    auto recorded = recorded_paths(target, scope);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return check_owned_writes(target, *recorded, PayloadBytes{}, RewrittenJson::withdrawn);
  }
  if (const auto* bundle = std::get_if<WriteBundleEffect>(&effect)) {
    auto recorded = recorded_paths(target, scope);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    PayloadBytes payload;
    for (const auto& [path, file] : bundle->files.files) payload.emplace(path, file.bytes);
    // A bundle rewrites its JSON files while keeping their declared members, so it uses
    // keeps_declared where the other effects use withdrawn.
    return check_owned_writes(target, *recorded, payload, RewrittenJson::keeps_declared);
  }
  if (const auto* patch = std::get_if<PatchInstructionRegionEffect>(&effect)) {
    return check_instruction_unchanged(target, patch->change);
  }
  if (const auto* detach = std::get_if<DetachInstructionRegionEffect>(&effect)) {
    return check_instruction_unchanged(target, detach->change);
  }
  return {};
}

// target and scope are not used. An effect not matched below, such as a plain remove, leaves
// written_paths empty.
ProviderResult<CaptureEffectFacts> capture_effect_of(const std::string& /*target*/, TargetScope /*scope*/,
                                                     const BackupPool& pool, const ApplyEffect& effect) {
  CaptureEffectFacts facts;
  facts.kind = apply_effect_kind(effect);
  if (const auto* setup = std::get_if<WriteSetupEffect>(&effect)) {
    facts.setup_home = setup->home;
    // Every path beneath home, so recovery can take back what the setup
    // adds inside a namespace that was already there.
    auto paths = list_tree_paths(setup->home, "");
    if (!paths) return std::unexpected(std::move(paths.error()));
    facts.written_paths = std::move(*paths);
  } else if (const auto* restore = std::get_if<RestoreEffect>(&effect)) {
    auto record = select_restore_slot(pool, restore->backup_ref);
    if (!record) return std::unexpected(std::move(record.error()));
    auto slot = load_restore_slot(pool, *record);
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (slot->record.native_snapshot) {
      // A native slot yields its members' target paths rather than a listing of the payload.
      facts.written_paths = native_member_paths(*slot->record.native_snapshot);
    } else {
      auto paths = list_tree_paths(slot->payload, "");
      if (!paths) return std::unexpected(std::move(paths.error()));
      facts.written_paths = std::move(*paths);
    }
  } else if (const auto* end_state = std::get_if<RemoveWithEndStateEffect>(&effect)) {
    facts.written_paths = declared_paths(end_state->end_state);
  } else if (const auto* bundle = std::get_if<WriteBundleEffect>(&effect)) {
    facts.written_paths = declared_paths(bundle->files);
  } else if (const auto* patch = std::get_if<PatchInstructionRegionEffect>(&effect)) {
    facts.written_paths = {patch->change.path};
  } else if (const auto* detach = std::get_if<DetachInstructionRegionEffect>(&effect)) {
    facts.written_paths = {detach->change.path};
  }
  std::ranges::sort(facts.written_paths);
  return facts;
}

// Returns the paths the provider owns after the effect. Capture, adopt and both instruction
// effects keep current_written_paths; remove, reset and an end state return none; the writing
// effects return what they wrote. A write_setup is checked for its scope again right before
// writing.
ProviderResult<std::vector<std::string>> perform_effect(const EffectContext& context, const ApplyEffect& effect,
                                                        Applied& applied) {
  const std::string& target = context.target;
  switch (apply_effect_kind(effect)) {
    case ApplyEffectKind::capture:
      // A capture changes no files; the current state's identity is carried into applied as it
      // stands.
      if (context.current_state) carry_state_into_applied(applied, *context.current_state);
      return context.current_written_paths;
    case ApplyEffectKind::restore:
      return perform_restore(context, std::get<RestoreEffect>(effect), applied);
    case ApplyEffectKind::remove:
      if (auto removed = withdraw_recorded_paths(target, context.scope); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
      return std::vector<std::string>{};
    case ApplyEffectKind::reset:
      if (auto reset = reset_owned_namespaces(target, context.scope); !reset) return std::unexpected(std::move(reset.error()));
      return std::vector<std::string>{};
    case ApplyEffectKind::remove_with_end_state:
      if (auto ended = write_end_state(target, context.scope, std::get<RemoveWithEndStateEffect>(effect).end_state);
          !ended) {
        return std::unexpected(std::move(ended.error()));
      }
      return std::vector<std::string>{};
    case ApplyEffectKind::write_setup: {
      const auto& setup = std::get<WriteSetupEffect>(effect);
      if (auto checked = check_setup_for_scope(setup, context.scope); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      return write_payload_tree(target, setup.home, context.scope, KeyMerge::on);
    }
    case ApplyEffectKind::adopt:
      if (auto adopted = adopt_legacy_setup(state_directory_of(target), std::get<AdoptEffect>(effect).stamp_path);
          !adopted) {
        return std::unexpected(std::move(adopted.error()));
      }
      return context.current_written_paths;
    case ApplyEffectKind::write_bundle:
      return write_bundle_files(target, std::get<WriteBundleEffect>(effect).files, context.scope,
                                context.written_digests);
    case ApplyEffectKind::patch_instruction_region:
      if (auto patched = patch_instruction_file(target, std::get<PatchInstructionRegionEffect>(effect).change);
          !patched) {
        return std::unexpected(std::move(patched.error()));
      }
      return context.current_written_paths;
    case ApplyEffectKind::detach_instruction_region:
      if (auto detached = detach_instruction_file(target, std::get<DetachInstructionRegionEffect>(effect).change);
          !detached) {
        return std::unexpected(std::move(detached.error()));
      }
      return context.current_written_paths;
  }
  // Reached only for a kind value outside the enumerators the switch handles.
  return unavailable("unknown apply effect");
}

}  // namespace vss
