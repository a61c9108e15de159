// The backup pool of a target: numbered slot directories in the state
// directory's "backups", completion by slot.json, holds, retention of the ten
// newest unheld completed slots, and the quarantine of incomplete slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/backups/slot_record.hpp"
#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss {

inline constexpr std::string_view kBackupPoolName = "backups";
inline constexpr std::string_view kHeldFileName = "HELD";
// Beside HELD when the program placed the hold for one operation: the
// operation's id. Such a hold ends with its operation; a hold without it is
// the user's (or a native capture's) and stays until released.
inline constexpr std::string_view kOperationHoldFileName = "HELD-FOR-OPERATION";
inline constexpr std::string_view kIncompleteArchiveName = "incomplete";
// The reason a native capture holds its slot with.
inline constexpr std::string_view kNativeHoldReason = "preserved native setup";
inline constexpr std::uint64_t kBackupPoolKeep = 10;
// What follows a path of the state directory that is a link or not a
// directory of this user: no command of this provider acts through it, so
// the refusal says what lets the user out.
inline constexpr std::string_view kNotOwnDirectory =
    " is not a directory owned by this user; set it aside if vexlor-setup-system did not make it";
// Retention renames a slot to this prefix and its name before deleting it;
// no such entry is a slot directory, so listings never see one.
inline constexpr std::string_view kPruningPrefix = ".pruning-";

// Owns nothing on disk. Readers may form one of a path without creating it:
// every listing treats a missing pool as empty.
struct BackupPool {
  std::string path;
  std::uint64_t keep = kBackupPoolKeep;
};

struct HoldEntry {
  std::string backup_ref;
  std::string reason;

  friend bool operator==(const HoldEntry&, const HoldEntry&) = default;
};

// The pool of a target's state directory, as readers name it; creates nothing.
[[nodiscard]] BackupPool backup_pool_of(const std::string& state_directory);

// Creates the pool (with missing ancestors) and restricts it to 0700. The
// state directory and the pool must be directories of this process's
// effective user, neither reached through a link.
[[nodiscard]] Result<BackupPool> open_backup_pool(const std::string& state_directory);

// The name of the next slot: one above the highest slot directory present,
// complete or not. Refused once slot-999999999999 is taken: a thirteenth
// digit would make a name no listing knows.
[[nodiscard]] Result<std::string> next_slot_name(const BackupPool& pool);

// Whether completing a slot applies retention at once, or leaves it to the
// caller (a recovery that may yet take its capture back).
enum class Retention : std::uint8_t { now, deferred };

// Writes slot.json (canonical JSON of the record) into the slot directory,
// which makes the slot complete, then applies retention unless deferred. A
// retention failure is returned although the slot stays complete.
[[nodiscard]] Result<SlotRecord> complete_slot(const BackupPool& pool, const std::string& slot_directory,
                                               SlotRecord record, Retention retention = Retention::now);

// Removes the completed unheld slots beyond the newest `keep`, each moved out
// of the slot namespace first, so a slot is either whole or gone. A slot an
// open operation names (open_operation_slots) is kept like a held one, and
// while they cannot be told nothing is removed.
[[nodiscard]] Status prune_pool(const BackupPool& pool);

// Takes a slot this run made (complete or not, held or not) out of the slot
// names with one rename, then deletes it. A missing slot is success.
[[nodiscard]] Status discard_slot(const BackupPool& pool, std::string_view reference);

// Every completed slot's record, newest first; one unreadable record fails
// the whole listing.
[[nodiscard]] Result<std::vector<SlotRecord>> list_completed_slots(const BackupPool& pool);

// The held completed slots (HELD readable as UTF-8), newest first.
[[nodiscard]] Result<std::vector<HoldEntry>> list_held_slots(const BackupPool& pool);

// The held slots among completed slots the caller listed already, in their
// order: list_held_slots without reading every record again.
[[nodiscard]] std::vector<HoldEntry> held_slots_among(const BackupPool& pool, const std::vector<SlotRecord>& records);

// The hold reason of a slot, or none. REQUIRES: reference has BackupRef form.
[[nodiscard]] Result<std::optional<std::string>> find_hold(const BackupPool& pool, std::string_view reference);

// True when HELD was written; false when the slot was held already (its
// reason stays). A hold the program placed for an operation is taken over:
// it becomes the user's, with this reason, and no longer ends with the
// operation. REQUIRES: reference has BackupRef form.
[[nodiscard]] Result<bool> hold_slot(const BackupPool& pool, std::string_view reference, std::string_view reason);

// True when a hold was removed; false when there was none. A hold the
// program placed for an operation goes with its marker. REQUIRES: reference
// has BackupRef form.
[[nodiscard]] Result<bool> release_slot(const BackupPool& pool, std::string_view reference);

// The program's hold of a slot for one operation: the marker naming the
// operation is written first, then HELD, so a stop between them leaves a
// marker without a hold, never a hold nobody can tell apart from the user's.
// True when this call placed the hold; false when the slot was held already
// (by the user, a native capture or an operation), which stays as it was.
// REQUIRES: reference has BackupRef form.
[[nodiscard]] Result<bool> hold_slot_for_operation(const BackupPool& pool, std::string_view reference,
                                                   std::string_view operation_id);

// Releases every hold the program placed for an operation other than
// `open_operation` (all of them when none is open): HELD first, then the
// marker. Holds without a marker are never touched. Returns the slots
// released.
[[nodiscard]] Result<std::vector<std::string>> release_operation_holds(
    const BackupPool& pool, const std::optional<std::string>& open_operation);

// The slot directories without slot.json, in ascending path order.
[[nodiscard]] Result<std::vector<std::string>> list_incomplete_slots(const BackupPool& pool);

// Moves every incomplete slot into "incomplete" as "{name}-{n}" (first free
// n from 0); returns how many moved. The archive is created or entered
// beneath the pool without following a link and must be this user's own
// directory ("{} is not a directory owned by this user" before anything
// moves). Slots moved before a later failure stay moved.
[[nodiscard]] Result<std::uint64_t> quarantine_incomplete_captures(const BackupPool& pool);

// The paths of all slot directories (UTF-8 BackupRef names that are
// directories), in listing order. The state directory, the pool and every
// slot must be directories of this process's effective user, none of them a
// link: anything else named like a slot fails the listing with "{} is not a
// directory owned by this user". A missing pool lists nothing.
[[nodiscard]] Result<std::vector<std::string>> list_pool_directories(const BackupPool& pool);

// The pool directory, opened without following a link at the state directory
// or the pool, both checked as this user's own directories.
[[nodiscard]] Result<os::UniqueFd> open_pool_directory(const BackupPool& pool);

// A slot directory must be this user's own directory, not a link.
[[nodiscard]] Status check_slot_directory(const std::string& slot_directory);

// True when a has the greater slot number. REQUIRES: both are BackupRefs.
[[nodiscard]] bool compare_slot_names(std::string_view a, std::string_view b);

}  // namespace vss
