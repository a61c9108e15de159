#include "harness_runtime/backups/backup_pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "harness_runtime/backups/whole_file.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/process.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

constexpr std::string_view kNoReason = "no reason recorded";

std::unexpected<RuntimeError> state_error(std::string message, int error) {
  return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, std::move(message), error);
}

std::unexpected<RuntimeError> not_own_directory(const std::string& path) {
  return runtime_error(RuntimeErrorKind::state_unavailable,
                       lossy_utf8(path) + std::string(kNotOwnDirectory));
}

// path beneath dirfd ("" for dirfd itself) must be a directory of this
// process's effective user, inspected without following a link. shown is the
// path messages name.
Status check_own_directory(int dirfd, const std::string& path, const std::string& shown) {
  auto st = path.empty() ? os::stat_fd(dirfd) : os::stat_at(dirfd, path, os::Follow::no);
  if (!st) return state_error("cannot stat " + lossy_utf8(shown), st.error());
  if (!S_ISDIR(st->st_mode) || st->st_uid != os::effective_user_id()) return not_own_directory(shown);
  return {};
}

// Opens path beneath dirfd as a directory of this user, never through a link
// at its last component. A failure to open is "cannot list {listed}".
Result<os::UniqueFd> open_own_directory(int dirfd, const std::string& path, const std::string& shown,
                                        os::DirectoryHandle handle, const std::string& listed) {
  auto dir = os::open_directory(dirfd, path, handle, os::Follow::no);
  if (!dir) {
    if (dir.error() == ELOOP || dir.error() == ENOTDIR) {
      auto st = os::stat_at(dirfd, path, os::Follow::no);
      if (st && S_ISLNK(st->st_mode)) return not_own_directory(shown);
    }
    return state_error("cannot list " + lossy_utf8(listed), dir.error());
  }
  if (auto owned = check_own_directory(dir->get(), "", shown); !owned) return std::unexpected(std::move(owned.error()));
  return std::move(*dir);
}

// The number of a BackupRef: the digits after "slot-".
std::uint64_t slot_number(std::string_view name) {
  std::uint64_t number = 0;
  for (char digit : name.substr(5)) number = number * 10 + static_cast<std::uint64_t>(digit - '0');
  return number;
}

// HELD counts for retention only as a regular file of its own, never as a
// link to one.
bool is_regular_file(const std::string& path) {
  auto st = os::stat_at(os::kWorkingDirectory, path, os::Follow::no);
  return st && S_ISREG(st->st_mode);
}

// The highest number a BackupRef can carry: twelve digits.
constexpr std::uint64_t kLastSlotNumber = 999999999999;

// The reason in HELD, or none when it cannot be read whole as UTF-8.
std::optional<std::string> read_hold_reason(const std::string& slot_directory) {
  auto bytes = read_whole_file(join_path(slot_directory, kHeldFileName), kHoldReasonMaxBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view reason = text::trim_unicode_space(*bytes);
  return std::string(reason.empty() ? kNoReason : reason);
}

// One directory being emptied by remove_slot_tree.
struct OpenLevel {
  os::UniqueFd dir;
  std::vector<os::DirectoryEntry> entries;
  std::size_t next = 0;
  std::string name;
};

// Removes the entry `name` beneath dirfd with everything below it, links as
// themselves. A directory its owner may not write or enter (a native payload
// keeps the modes it captured, read-only directories among them) is opened up
// first, since all of it is about to go. Iterative: the depth of a captured
// tree costs heap and descriptors, not stack.
os::OsStatus remove_slot_tree(int dirfd, const std::string& name) {
  std::vector<OpenLevel> stack;
  const auto enter = [&stack](int parent, const std::string& entry) -> os::OsStatus {
    auto st = os::stat_at(parent, entry, os::Follow::no);
    if (!st) return st.error() == ENOENT ? os::OsStatus{} : std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) {
      auto removed = os::unlink_at(parent, entry);
      if (!removed && removed.error() != ENOENT) return removed;
      return {};
    }
    auto dir = os::open_directory(parent, entry, os::DirectoryHandle::readable, os::Follow::no);
    if (!dir) return std::unexpected(dir.error());
    if ((st->st_mode & S_IRWXU) != S_IRWXU) {
      if (auto opened = os::change_mode_fd(dir->get(), (st->st_mode & 07777) | S_IRWXU); !opened) return opened;
    }
    auto entries = os::list_directory(dir->get());
    if (!entries) return std::unexpected(entries.error());
    stack.push_back(OpenLevel{std::move(*dir), std::move(*entries), 0, entry});
    return {};
  };
  if (auto entered = enter(dirfd, name); !entered) return entered;
  while (!stack.empty()) {
    OpenLevel& top = stack.back();
    if (top.next < top.entries.size()) {
      const std::string entry = top.entries[top.next++].name;
      if (auto entered = enter(top.dir.get(), entry); !entered) return entered;
      continue;
    }
    const std::string emptied = std::move(top.name);
    stack.pop_back();
    auto removed = os::unlink_at(stack.empty() ? dirfd : stack.back().dir.get(), emptied, true);
    if (!removed && removed.error() != ENOENT) return removed;
  }
  return {};
}

// Takes a slot out of the slot namespace with one rename before deleting it:
// a removal stopped part-way then leaves an entry that no listing sees, never
// a slot that lost its record and would read as an incomplete capture.
// hold takes no lock, so a marker may appear after the caller found none:
// once the slot is out of the slot names the marker is checked again there,
// and a held slot is put back. False when it was put back.
os::OsResult<bool> remove_unheld_slot(int pool_dir, const std::string& reference) {
  const std::string doomed = std::string(kPruningPrefix) + reference;
  // A leftover of this very slot would stop the rename.
  if (auto cleared = remove_slot_tree(pool_dir, doomed); !cleared) return std::unexpected(cleared.error());
  if (auto moved = os::rename_at(pool_dir, reference, pool_dir, doomed); !moved) {
    if (moved.error() == ENOENT) return true;
    return std::unexpected(moved.error());
  }
  auto marker = os::stat_at(pool_dir, join_path(doomed, kHeldFileName), os::Follow::no);
  if (marker && S_ISREG(marker->st_mode)) {
    if (auto back = os::rename_at_noreplace(pool_dir, doomed, pool_dir, reference); !back) {
      return std::unexpected(back.error());
    }
    return false;
  }
  if (auto removed = remove_slot_tree(pool_dir, doomed); !removed) return std::unexpected(removed.error());
  return true;
}

// Deletes what interrupted removals left behind. Best effort: the leftovers
// are invisible to every listing, so one that stays costs only space.
void sweep_pruned_leftovers(int pool_dir) {
  auto listing = os::list_directory(pool_dir);
  if (!listing) return;
  for (const os::DirectoryEntry& entry : *listing) {
    if (entry.name.starts_with(kPruningPrefix)) (void)remove_slot_tree(pool_dir, entry.name);
  }
}

// Component-wise ascending order of paths.
bool path_before(const std::string& a, const std::string& b) {
  const auto left = path_components(a);
  const auto right = path_components(b);
  return std::ranges::lexicographical_compare(left, right);
}

}  // namespace

BackupPool backup_pool_of(const std::string& state_directory) {
  return BackupPool{join_path(state_directory, kBackupPoolName), kBackupPoolKeep};
}

Result<BackupPool> open_backup_pool(const std::string& state_directory) {
  BackupPool pool = backup_pool_of(state_directory);
  if (auto made = os::make_directory_chain(state_directory, 0777); !made) {
    return state_error("cannot create the backup pool at " + lossy_utf8(pool.path), made.error());
  }
  // The pool is made beneath the state directory's own handle, so a link in
  // the state directory's place never gets a pool created through it.
  auto state_dir = open_own_directory(os::kWorkingDirectory, state_directory, state_directory,
                                      os::DirectoryHandle::path_only, pool.path);
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  if (auto made = os::make_directory_at(state_dir->get(), std::string(kBackupPoolName), 0777);
      !made && made.error() != EEXIST) {
    return state_error("cannot create the backup pool at " + lossy_utf8(pool.path), made.error());
  }
  auto dir = open_pool_directory(pool);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto changed = os::change_mode_fd(dir->get(), 0700); !changed) {
    return state_error("cannot protect local recovery storage", changed.error());
  }
  return pool;
}

bool compare_slot_names(std::string_view a, std::string_view b) { return slot_number(a) > slot_number(b); }

Result<os::UniqueFd> open_pool_directory(const BackupPool& pool) {
  const std::optional<std::string> state = parent_path(pool.path);
  const std::optional<std::string> name = file_name(pool.path);
  if (!state || !name) return state_error("cannot list " + lossy_utf8(pool.path), ENOTDIR);
  auto state_dir = open_own_directory(os::kWorkingDirectory, *state, *state, os::DirectoryHandle::path_only,
                                      pool.path);
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  return open_own_directory(state_dir->get(), *name, pool.path, os::DirectoryHandle::readable, pool.path);
}

Status check_slot_directory(const std::string& slot_directory) {
  return check_own_directory(os::kWorkingDirectory, slot_directory, slot_directory);
}

Result<std::vector<std::string>> list_pool_directories(const BackupPool& pool) {
  std::vector<std::string> slots;
  auto dir = open_pool_directory(pool);
  if (!dir) {
    if (dir.error().source && dir.error().source->os_error == ENOENT) return slots;
    return std::unexpected(std::move(dir.error()));
  }
  auto listing = os::list_directory(dir->get());
  if (!listing) return state_error("cannot read an entry of " + lossy_utf8(pool.path), listing.error());
  for (const os::DirectoryEntry& entry : *listing) {
    if (!text::is_valid_utf8(entry.name) || !check_backup_reference(entry.name)) continue;
    auto st = os::stat_at(dir->get(), entry.name, os::Follow::no);
    if (!st) continue;
    const std::string slot = join_path(pool.path, entry.name);
    // A link or another user's directory in a slot's place is refused, not
    // passed over: nothing this program made looks like that.
    if (S_ISLNK(st->st_mode)) return not_own_directory(slot);
    if (!S_ISDIR(st->st_mode)) continue;
    if (st->st_uid != os::effective_user_id()) return not_own_directory(slot);
    slots.push_back(slot);
  }
  return slots;
}

Result<std::vector<SlotRecord>> list_completed_slots(const BackupPool& pool) {
  auto directories = list_pool_directories(pool);
  if (!directories) return std::unexpected(std::move(directories.error()));
  std::vector<SlotRecord> records;
  for (const std::string& directory : *directories) {
    auto record = read_slot_record(directory);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) records.push_back(std::move(**record));
  }
  std::ranges::stable_sort(records, [](const SlotRecord& a, const SlotRecord& b) {
    return compare_slot_names(a.backup_ref, b.backup_ref);
  });
  return records;
}

Result<std::vector<HoldEntry>> list_held_slots(const BackupPool& pool) {
  auto records = list_completed_slots(pool);
  if (!records) return std::unexpected(std::move(records.error()));
  return held_slots_among(pool, *records);
}

std::vector<HoldEntry> held_slots_among(const BackupPool& pool, const std::vector<SlotRecord>& records) {
  std::vector<HoldEntry> holds;
  for (const SlotRecord& record : records) {
    if (auto reason = read_hold_reason(join_path(pool.path, record.backup_ref))) {
      holds.push_back(HoldEntry{record.backup_ref, std::move(*reason)});
    }
  }
  return holds;
}

Result<std::optional<std::string>> find_hold(const BackupPool& pool, std::string_view reference) {
  auto holds = list_held_slots(pool);
  if (!holds) return std::unexpected(std::move(holds.error()));
  for (HoldEntry& hold : *holds) {
    if (hold.backup_ref == reference) return std::optional<std::string>(std::move(hold.reason));
  }
  return std::optional<std::string>();
}

namespace {

// Writes HELD with `reason`: the program's hold for `operation` with the
// marker naming it written first, the user's hold (no operation) with any
// such marker removed first, so that a stop between the two steps never
// leaves the user's hold looking like one that ends with an operation. The
// user's hold takes over an operation's; an operation never takes over a
// hold that is there.
Result<bool> place_hold(const BackupPool& pool, std::string_view reference, std::string_view reason,
                        std::optional<std::string_view> operation) {
  const std::string slot = join_path(pool.path, reference);
  auto record = read_slot_record(slot);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) {
    return runtime_error(RuntimeErrorKind::invalid_target,
                         std::string(reference) + " is not a completed slot in this pool");
  }
  auto held = find_hold(pool, reference);
  if (!held) return std::unexpected(std::move(held.error()));
  const bool operation_held = is_regular_file(join_path(slot, kOperationHoldFileName));
  if (*held && (operation || !operation_held)) return false;
  // The marker is written through a handle to the slot, so it lands in the
  // slot even while retention has it out of the slot names; retention then
  // finds it and puts the slot back. The slot must still be at its name
  // afterwards, else retention passed its second look before the marker
  // came and the slot is going: then it is not reported held.
  auto pool_dir = open_pool_directory(pool);
  if (!pool_dir) return std::unexpected(std::move(pool_dir.error()));
  const std::string name(reference);
  auto slot_dir = open_own_directory(pool_dir->get(), name, slot, os::DirectoryHandle::readable, slot);
  if (!slot_dir) return std::unexpected(std::move(slot_dir.error()));
  const std::string operation_marker = join_path(slot, kOperationHoldFileName);
  if (operation) {
    if (auto written =
            write_staged_at(slot_dir->get(), std::string(kOperationHoldFileName), *operation, operation_marker);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  } else if (auto removed = os::unlink_at(slot_dir->get(), std::string(kOperationHoldFileName));
             !removed && removed.error() != ENOENT) {
    return state_error("cannot hold " + lossy_utf8(slot), removed.error());
  }
  const std::string marker = join_path(slot, kHeldFileName);
  if (auto written = write_staged_at(slot_dir->get(), std::string(kHeldFileName), reason, marker); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto opened = os::stat_fd(slot_dir->get());
  auto named = os::stat_at(pool_dir->get(), name, os::Follow::no);
  if (!opened || !named || opened->st_dev != named->st_dev || opened->st_ino != named->st_ino) {
    return runtime_error(RuntimeErrorKind::state_unavailable,
                         std::string(reference) +
                             " was being reclaimed by retention while the hold was written; hold it again if it "
                             "is still listed");
  }
  return true;
}

}  // namespace

Result<bool> hold_slot(const BackupPool& pool, std::string_view reference, std::string_view reason) {
  return place_hold(pool, reference, reason, std::nullopt);
}

namespace {

// Removes HELD, then the marker of an operation's hold, beneath the slot's
// own handle: a link planted in the slot's place never leads the removal out
// of the pool. False when there was no hold.
Result<bool> remove_hold_markers(int pool_dir, const std::string& reference, const std::string& slot) {
  auto slot_dir = open_own_directory(pool_dir, reference, slot, os::DirectoryHandle::readable, slot);
  if (!slot_dir) return std::unexpected(std::move(slot_dir.error()));
  bool removed_hold = true;
  if (auto removed = os::unlink_at(slot_dir->get(), std::string(kHeldFileName)); !removed) {
    if (removed.error() != ENOENT) {
      return state_error("cannot release " + lossy_utf8(join_path(slot, kHeldFileName)), removed.error());
    }
    removed_hold = false;
  }
  if (auto removed = os::unlink_at(slot_dir->get(), std::string(kOperationHoldFileName));
      !removed && removed.error() != ENOENT) {
    return state_error("cannot release " + lossy_utf8(join_path(slot, kOperationHoldFileName)), removed.error());
  }
  (void)os::sync_fd(slot_dir->get());
  return removed_hold;
}

}  // namespace

Result<bool> release_slot(const BackupPool& pool, std::string_view reference) {
  const std::string slot = join_path(pool.path, reference);
  auto pool_dir = open_pool_directory(pool);
  if (!pool_dir) {
    if (pool_dir.error().source && pool_dir.error().source->os_error == ENOENT) return false;
    return std::unexpected(std::move(pool_dir.error()));
  }
  auto st = os::stat_at(pool_dir->get(), std::string(reference), os::Follow::no);
  if (!st && st.error() == ENOENT) return false;
  return remove_hold_markers(pool_dir->get(), std::string(reference), slot);
}

Result<bool> hold_slot_for_operation(const BackupPool& pool, std::string_view reference,
                                     std::string_view operation_id) {
  return place_hold(pool, reference, "restore operation " + std::string(operation_id), operation_id);
}

Result<std::vector<std::string>> release_operation_holds(const BackupPool& pool,
                                                         const std::optional<std::string>& open_operation) {
  std::vector<std::string> released;
  auto directories = list_pool_directories(pool);
  if (!directories) return std::unexpected(std::move(directories.error()));
  if (directories->empty()) return released;
  auto pool_dir = open_pool_directory(pool);
  if (!pool_dir) return std::unexpected(std::move(pool_dir.error()));
  for (const std::string& slot : *directories) {
    const std::string marker = join_path(slot, kOperationHoldFileName);
    if (!is_regular_file(marker)) continue;
    auto operation = read_whole_file(marker, kHoldReasonMaxBytes);
    if (operation && open_operation && *operation == *open_operation) continue;
    const std::string reference = file_name(slot).value_or(std::string());
    auto removed = remove_hold_markers(pool_dir->get(), reference, slot);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (*removed) released.push_back(reference);
  }
  return released;
}

Result<std::string> next_slot_name(const BackupPool& pool) {
  auto directories = list_pool_directories(pool);
  if (!directories) return std::unexpected(std::move(directories.error()));
  std::uint64_t highest = 0;
  for (const std::string& directory : *directories) {
    highest = std::max(highest, slot_number(file_name(directory).value_or("slot-0")));
  }
  if (highest >= kLastSlotNumber) {
    return runtime_error(RuntimeErrorKind::state_unavailable,
                         "backup pool " + lossy_utf8(pool.path) + " has used every slot number");
  }
  char name[32];
  std::snprintf(name, sizeof name, "slot-%012llu", static_cast<unsigned long long>(highest + 1));
  return std::string(name);
}

Result<SlotRecord> complete_slot(const BackupPool& pool, const std::string& slot_directory, SlotRecord record,
                                 Retention retention) {
  auto object = build_slot_record_json(record);
  if (!object) return std::unexpected(std::move(object.error()));
  auto bytes = json::canonical_json(json::Value(std::move(*object)));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = write_staged(join_path(slot_directory, kSlotRecordFileName), *bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (retention == Retention::now) {
    if (auto pruned = prune_pool(pool); !pruned) return std::unexpected(std::move(pruned.error()));
  }
  return record;
}

Status prune_pool(const BackupPool& pool) {
  auto records = list_completed_slots(pool);
  if (!records) return std::unexpected(std::move(records.error()));
  // What an open journal or an unfinished recovery names is theirs to put
  // back or to name; while that cannot be told, nothing goes.
  const std::optional<std::vector<std::string>> named = open_operation_slots(parent_path(pool.path).value_or(""));
  if (!named) return {};
  std::optional<os::UniqueFd> pool_dir;
  std::uint64_t kept = 0;
  for (const SlotRecord& record : *records) {
    const std::string slot = join_path(pool.path, record.backup_ref);
    if (is_regular_file(join_path(slot, kHeldFileName))) continue;
    if (std::ranges::find(*named, record.backup_ref) != named->end()) continue;
    if (kept < pool.keep) {
      ++kept;
      continue;
    }
    if (!pool_dir) {
      auto opened = os::open_directory(os::kWorkingDirectory, pool.path, os::DirectoryHandle::readable, os::Follow::no);
      if (!opened) return state_error("cannot prune " + lossy_utf8(slot), opened.error());
      pool_dir = std::move(*opened);
      sweep_pruned_leftovers(pool_dir->get());
    }
    auto removed = remove_unheld_slot(pool_dir->get(), record.backup_ref);
    if (!removed) return state_error("cannot prune " + lossy_utf8(slot), removed.error());
    fsync_directory(pool.path);
  }
  return {};
}

Status discard_slot(const BackupPool& pool, std::string_view reference) {
  auto pool_dir = open_pool_directory(pool);
  if (!pool_dir) return std::unexpected(std::move(pool_dir.error()));
  const std::string name(reference);
  const std::string doomed = std::string(kPruningPrefix) + name;
  const std::string slot = join_path(pool.path, name);
  if (auto cleared = remove_slot_tree(pool_dir->get(), doomed); !cleared) {
    return state_error("cannot remove " + lossy_utf8(slot), cleared.error());
  }
  if (auto moved = os::rename_at(pool_dir->get(), name, pool_dir->get(), doomed); !moved) {
    if (moved.error() == ENOENT) return {};
    return state_error("cannot remove " + lossy_utf8(slot), moved.error());
  }
  (void)os::sync_fd(pool_dir->get());
  if (auto removed = remove_slot_tree(pool_dir->get(), doomed); !removed) {
    return state_error("cannot remove " + lossy_utf8(slot), removed.error());
  }
  return {};
}

Result<std::vector<std::string>> list_incomplete_slots(const BackupPool& pool) {
  auto directories = list_pool_directories(pool);
  if (!directories) return std::unexpected(std::move(directories.error()));
  std::vector<std::string> incomplete;
  for (std::string& directory : *directories) {
    if (!os::stat_at(os::kWorkingDirectory, join_path(directory, kSlotRecordFileName), os::Follow::no)) {
      incomplete.push_back(std::move(directory));
    }
  }
  std::ranges::sort(incomplete, path_before);
  return incomplete;
}

Result<std::uint64_t> quarantine_incomplete_captures(const BackupPool& pool) {
  auto incomplete = list_incomplete_slots(pool);
  if (!incomplete) return std::unexpected(std::move(incomplete.error()));
  if (incomplete->empty()) return std::uint64_t{0};
  auto pool_dir = open_pool_directory(pool);
  if (!pool_dir) return std::unexpected(std::move(pool_dir.error()));
  // The archive is made and entered beneath the pool's handle, never through
  // a link: one planted in its place would carry the slots out of the target.
  // It is checked before the first slot moves.
  const std::string archive_name(kIncompleteArchiveName);
  const std::string archive = join_path(pool.path, archive_name);
  if (auto made = os::make_directory_at(pool_dir->get(), archive_name, 0777); !made && made.error() != EEXIST) {
    return state_error("cannot create incomplete capture archive", made.error());
  }
  auto archive_dir =
      open_own_directory(pool_dir->get(), archive_name, archive, os::DirectoryHandle::path_only, archive);
  if (!archive_dir) return std::unexpected(std::move(archive_dir.error()));
  for (const std::string& slot : *incomplete) {
    const std::optional<std::string> name = file_name(slot);
    if (!name) return runtime_error(RuntimeErrorKind::integrity_mismatch, "a capture slot has no name");
    std::string candidate;
    for (std::uint64_t n = 0;; ++n) {
      candidate = *name + "-" + std::to_string(n);
      if (!os::stat_at(archive_dir->get(), candidate, os::Follow::no)) break;
    }
    if (auto moved = os::rename_at(pool_dir->get(), *name, archive_dir->get(), candidate); !moved) {
      return state_error("cannot quarantine incomplete capture", moved.error());
    }
  }
  return static_cast<std::uint64_t>(incomplete->size());
}

}  // namespace vss
