#include "setup_core/forward/apply_close.hpp"

#include <cerrno>

#include "forward/journal_failure.hpp"
#include "forward/journal_sql.hpp"
#include "setup_core/forward/journal_directory.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/forward/logged_difference.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/forward/operation_phases.hpp"
#include "setup_core/forward/transaction_directory.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::forward {
namespace {

constexpr std::size_t kFinalChangeCount = std::tuple_size_v<FinalChanges>;

Result<OperationRow> load_row(ForwardJournal& journal, const Admission& request) {
  auto row = load_operation(journal, request);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return detail::check_failure("no such operation");
  return std::move(**row);
}

// `transaction` found again by name must still be the directory held since
// the transaction was written: another one in its place stops the step.
Status recheck_transaction(const ForwardJournal& journal, const IdentityPair& held) {
  auto again = os::open_directory(journal.companion(), std::string(kTransactionDirectory),
                                  os::DirectoryHandle::path_only, os::Follow::no);
  if (!again) return detail::io_failure(again.error());
  auto identity = read_journal_dir_identity(again->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != held) return detail::check_failure("the transaction directory was replaced");
  return {};
}

Status require_empty_directory(int directory) {
  auto listed = os::list_directory_at_most(directory, 0);
  if (listed) return {};
  if (listed.error() == E2BIG) return detail::check_failure("the transaction directory is not empty");
  return detail::io_failure(listed.error());
}

Result<bool> active_operation_exists(ForwardJournal& journal) {
  auto exists = store::query_integer(journal.connection(), "SELECT EXISTS(SELECT 1 FROM operations WHERE active=1)");
  if (!exists) return detail::sql_failure(std::move(exists.error()));
  return *exists != 0;
}

// Removes `transaction` when it is there: it must be the row's stage and empty.
Status remove_transaction(ForwardJournal& journal, const OperationRow& row) {
  const std::string name(kTransactionDirectory);
  auto opened = os::open_directory(journal.companion(), name, os::DirectoryHandle::path_only, os::Follow::no);
  if (!opened) {
    if (opened.error() == ENOENT) return {};
    return detail::io_failure(opened.error());
  }
  auto identity = read_journal_dir_identity(opened->get());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!row.stage || *row.stage != *identity) return detail::check_failure("the transaction directory is not the stage");
  // A run stopped while it wrote journal.json leaves the start of it there.
  if (auto cleared = clear_guard_remains(opened->get(), row); !cleared) return cleared;
  if (auto empty = require_empty_directory(opened->get()); !empty) return empty;
  opened->reset();
  if (auto removed = os::unlink_at(journal.companion(), name, true); !removed) return detail::io_failure(removed.error());
  return sync_journal_directory(journal.companion());
}

// A logged path as the target holds it now, under the parents the change
// recorded (a directory the change makes may have been made since).
Result<FileObservation> observe_logged_path(const ForwardJournal& journal, const ForwardChange& change) {
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(verified.error());
  auto observed = observe_path(journal.target(), change.path);
  if (!observed) return std::unexpected(std::move(observed.error()));
  if (auto parents = check_recorded_parents(change.before.parents, observed->observation.parents); !parents) {
    return std::unexpected(parents.error());
  }
  return observed;
}

// The command, as a person types it, that moves the file at path aside:
// beside itself, under a name nothing holds yet.
std::string aside_command(const ForwardJournal& journal, std::string_view path) {
  const std::string file = join_path(journal.target_path(), path);
  std::string aside = file + ".kept";
  for (int n = 2; n < 1000; ++n) {
    auto found = os::stat_at(os::kWorkingDirectory, aside, os::Follow::no);
    if (!found && found.error() == ENOENT) break;
    aside = file + ".kept-" + std::to_string(n);
  }
  return "mv -- " + text::shell_word(file) + " " + text::shell_word(aside);
}

// The mark a refusal appends to a change's stored metadata before it prints
// the line that moves the file at its path aside (decode_metadata reads it).
constexpr std::string_view kHandedAsideMark = ",\"handed_aside\":true}";

Result<std::string> stored_metadata(ForwardJournal& journal, const std::string& operation_id, std::size_t sequence) {
  auto statement = detail::prepare_bound(journal.connection(),
                                         "SELECT metadata FROM changes WHERE operation=?1 AND sequence=?2",
                                         {detail::SqlValue::text(operation_id),
                                          detail::SqlValue::number(static_cast<std::int64_t>(sequence))});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return detail::sql_failure(std::move(row.error()));
  if (!*row) return detail::check_failure("no such logged change");
  auto metadata = statement->column_blob(0);
  if (!metadata || metadata->empty() || metadata->back() != '}') {
    return detail::check_failure("change metadata is not an object");
  }
  return std::move(*metadata);
}

// True when a refusal handed the file at the change's path to the person to
// move aside: the path found empty later is theirs to fill with the after
// state. Anywhere else an empty path is a file they deleted.
Result<bool> handed_aside(ForwardJournal& journal, const std::string& operation_id, std::size_t sequence) {
  auto metadata = stored_metadata(journal, operation_id, sequence);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return metadata->ends_with(kHandedAsideMark);
}

// The metadata with the handed-aside mark, and with aside_parent the
// directory handed aside too: of two, the one nearer the target, which
// holds the other.
std::string with_handed_aside_mark(std::string metadata, const std::optional<std::string>& aside_parent) {
  constexpr std::string_view kParentField = ",\"aside_parent\":";
  if (metadata.ends_with(kHandedAsideMark)) {
    metadata.resize(metadata.size() - kHandedAsideMark.size());
  } else {
    metadata.pop_back();
  }
  if (aside_parent) {
    // The field is written only here, just before the mark, so it runs to
    // the end of what is left.
    const std::size_t earlier = metadata.rfind(kParentField);
    std::string field(kParentField);
    json::write_json_string(*aside_parent, field);
    if (earlier == std::string::npos) {
      metadata += field;
    } else if (field.size() < metadata.size() - earlier) {
      metadata.replace(earlier, std::string::npos, field);
    }
  }
  return metadata + std::string(kHandedAsideMark);
}

// Recorded, and durable, before the refusal that prints the line: a run
// stopped in between has printed nothing a person could have followed.
Status mark_handed_aside(ForwardJournal& journal, const std::string& operation_id,
                         const std::vector<std::size_t>& sequences, const std::optional<std::string>& aside_parent) {
  if (auto begun = run_journal_sql(journal.connection(), "BEGIN IMMEDIATE"); !begun) return begun;
  const auto work = [&]() -> Status {
    for (const std::size_t sequence : sequences) {
      auto metadata = stored_metadata(journal, operation_id, sequence);
      if (!metadata) return std::unexpected(std::move(metadata.error()));
      const std::string marked = with_handed_aside_mark(*metadata, aside_parent);
      if (marked == *metadata) continue;
      if (auto updated = detail::execute_one_row(
              journal.connection(), "UPDATE changes SET metadata=?1 WHERE operation=?2 AND sequence=?3",
              {detail::SqlValue::blob(marked), detail::SqlValue::text(operation_id),
               detail::SqlValue::number(static_cast<std::int64_t>(sequence))});
          !updated) {
        return updated;
      }
    }
    return {};
  };
  return end_sql_transaction(journal, work());
}

// A covered file the person deleted after the operation recorded it, never
// handed to them to move aside: the operation leaves it deleted rather than
// bring back their earlier bytes with its change (or without it).
Result<bool> left_deleted(ForwardJournal& journal, const std::string& operation_id, std::size_t sequence,
                          const ForwardChange& change, const std::optional<Stamp>& found) {
  if (found || !change.before.file || !change.after) return false;
  auto handed = handed_aside(journal, operation_id, sequence);
  if (!handed) return std::unexpected(std::move(handed.error()));
  return !*handed;
}

// How the file at a logged path differs from what the operation may find
// there (its before state, with after_passes its after state too, or nothing
// where nothing was). Nothing where a file was is not refused here: the
// change writes its after state there (a person who moved the file aside
// keeps it that way).
std::optional<PathDifference> logged_difference(const ForwardChange& change, const std::optional<Stamp>& found,
                                                bool after_passes) {
  auto difference = file_difference(found, change, after_passes);
  if (difference && difference->change == PathChange::deleted) return std::nullopt;
  return difference;
}

// A path that differs, refused with the line that moves what stands there
// aside: the one way every check here refuses a changed covered path. The
// journal records first that the path was handed out; where it is a
// directory on the way to covered files, every change beneath it is handed
// out with it, and the directory is theirs to find missing or made anew.
Status refuse_difference(ForwardJournal& journal, const std::string& operation_id,
                         const std::vector<ForwardChange>& changes, std::size_t sequence,
                         const std::optional<PathDifference>& difference) {
  if (!difference) return {};
  std::vector<std::size_t> handed{sequence};
  std::optional<std::string> aside_parent;
  if (difference->path != changes[sequence].path) {
    aside_parent = difference->path;
    handed.clear();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (changes[i].path.starts_with(difference->path + "/")) handed.push_back(i);
    }
  }
  if (auto marked = mark_handed_aside(journal, operation_id, handed, aside_parent); !marked) return marked;
  return std::unexpected(forward_path_difference_error(*difference, aside_command(journal, difference->path)));
}

// The file at a logged path, or none when a folder, a link or a special
// file stands there (entry_standing_at answers for those first).
Result<FileObservation> observe_or_note_entry(const ForwardJournal& journal, const ForwardChange& change,
                                              std::optional<PathDifference>& standing) {
  if (auto verified = verify_target_identity(journal); !verified) return std::unexpected(verified.error());
  auto entry = entry_standing_at(journal.target(), change.path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  standing = std::move(*entry);
  if (standing) return FileObservation{};
  return observe_path(journal.target(), change.path);
}

// Before a run changes anything: every logged path holds what the operation
// may find there (its before state, its after state or nothing) under the
// parents it recorded. Anything else was put there by somebody after the
// operation recorded it, between two runs say: it is refused here, named
// with how it differs, before this run writes a change, so none is written
// over.
Status require_no_foreign_bytes(ForwardJournal& journal, const std::string& operation_id,
                                const std::vector<ForwardChange>& changes) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const ForwardChange& change = changes[i];
    std::optional<PathDifference> standing;
    auto observed = observe_or_note_entry(journal, change, standing);
    if (!observed) return std::unexpected(std::move(observed.error()));
    if (standing) return refuse_difference(journal, operation_id, changes, i, standing);
    if (auto parents = check_recorded_parents(change.before.parents, observed->observation.parents); !parents) {
      return parents;
    }
    if (auto refused =
            refuse_difference(journal, operation_id, changes, i, logged_difference(change, observed->observation.file, true));
        !refused) {
      return refused;
    }
  }
  return {};
}

// Every logged path in its before state under the parents it recorded;
// with nothing_passes, under directories made since that the change would
// make, and a path holding nothing passes too.
Status require_untouched(ForwardJournal& journal, const std::string& operation_id, bool nothing_passes) {
  auto changes = load_changes(journal, operation_id);
  if (!changes) return std::unexpected(std::move(changes.error()));
  for (const ForwardChange& change : *changes) {
    std::optional<PathDifference> standing;
    auto observed = observe_or_note_entry(journal, change, standing);
    if (!observed) return std::unexpected(std::move(observed.error()));
    if (standing) return std::unexpected(forward_path_changed_error(*standing));
    const ParentMap& recorded = change.before.parents;
    if (auto parents = nothing_passes ? check_recorded_parents(recorded, observed->observation.parents)
                                      : check_same_parents(recorded, observed->observation.parents);
        !parents) {
      return parents;
    }
    if (!observed->observation.file) {
      if (nothing_passes || !change.before.file) continue;
      return std::unexpected(forward_path_changed_error(change.path));
    }
    // Only the before state passes here: nothing of the change is written yet.
    if (auto difference = file_difference(observed->observation.file, change, false)) {
      return std::unexpected(forward_path_changed_error(*difference));
    }
  }
  return {};
}

}  // namespace

std::string staging_name_of(std::size_t place) { return std::to_string(place); }

Status apply_recorded_changes(ForwardJournal& journal, const Admission& request) {
  auto row = load_row(journal, request);
  if (!row) return std::unexpected(std::move(row.error()));
  if (row->phase != "applying" && row->phase != "finishing") return detail::check_failure("the operation is not applying");
  auto changes = load_changes(journal, request.operation_id);
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (auto kept = require_no_foreign_bytes(journal, request.operation_id, *changes); !kept) return kept;
  // The record files' changes come last once the operation is finishing: a
  // person's deletion of those is no covered file to leave deleted.
  const std::size_t covered = changes->size() - (row->phase == "finishing" ? kFinalChangeCount : 0);
  auto transaction = write_transaction(journal, *row);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto held = read_journal_dir_identity(transaction->get());
  if (!held) return std::unexpected(std::move(held.error()));
  if (changes->empty()) return {};
  for (std::size_t i = 0; i < changes->size(); ++i) {
    if (auto verified = verify_target_identity(journal); !verified) return verified;
    if (auto same = recheck_transaction(journal, *held); !same) return same;
    if (i < covered) {
      auto observed = observe_path(journal.target(), (*changes)[i].path);
      if (!observed) return std::unexpected(std::move(observed.error()));
      auto deleted = left_deleted(journal, request.operation_id, i, (*changes)[i], observed->observation.file);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      if (*deleted) {
        // What an earlier run staged for it goes: the transaction ends empty.
        auto settled = settle_staging_remains(journal.target(), transaction->get(), staging_name_of(i), (*changes)[i]);
        if (!settled) return std::unexpected(std::move(settled.error()));
        if (*settled) return std::unexpected(forward_bytes_kept_error((*changes)[i].path, **settled));
        continue;
      }
    }
    auto applied = apply_change_or_difference(journal.target(), transaction->get(), staging_name_of(i), (*changes)[i]);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (*applied) {
      // Met at the swap and put back: refused as a resume meets it, with the
      // line that moves it aside; a file deleted meanwhile is left deleted
      // by the next run.
      if ((*applied)->change == PathChange::deleted) return std::unexpected(forward_path_changed_error(**applied));
      return refuse_difference(journal, request.operation_id, *changes, i, *applied);
    }
  }
  return verify_changes_applied(journal, request.operation_id, *changes, covered);
}

Status verify_changes_applied(ForwardJournal& journal, const std::string& operation_id,
                              const std::vector<ForwardChange>& changes, std::size_t covered) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const ForwardChange& change = changes[i];
    auto observed = observe_logged_path(journal, change);
    if (!observed) return std::unexpected(std::move(observed.error()));
    if (i < covered) {
      auto deleted = left_deleted(journal, operation_id, i, change, observed->observation.file);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      if (*deleted) continue;
    }
    if (!matches_after_state(observed->observation.file, change.after)) {
      return detail::check_failure("a recorded change is not in its after state");
    }
  }
  return {};
}

Status verify_change_preconditions(ForwardJournal& journal, const std::string& operation_id) {
  return require_untouched(journal, operation_id, false);
}

Status verify_nothing_applied(ForwardJournal& journal, const std::string& operation_id) {
  return require_untouched(journal, operation_id, true);
}

Result<ForwardOutcome> close_forward_operation(ForwardJournal& journal, const Admission& request) {
  auto row = load_row(journal, request);
  if (!row) return std::unexpected(std::move(row.error()));
  if (row->phase != "finishing") return detail::check_failure("the operation is not finishing");
  auto changes = load_changes(journal, request.operation_id);
  if (!changes) return std::unexpected(std::move(changes.error()));
  const std::size_t covered = changes->size() < kFinalChangeCount ? 0 : changes->size() - kFinalChangeCount;
  if (auto applied = verify_changes_applied(journal, request.operation_id, *changes, covered); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  {
    auto transaction = write_transaction(journal, *row);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto empty = require_empty_directory(transaction->get()); !empty) return std::unexpected(std::move(empty.error()));
  }
  if (auto completed = complete_forward_operation(journal, request.operation_id); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  auto reloaded = load_row(journal, request);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (auto cleared = clear_forward_transaction(journal, *reloaded); !cleared) return std::unexpected(std::move(cleared.error()));
  if (!reloaded->outcome) return detail::check_failure("a completed operation without outcome");
  return std::move(*reloaded->outcome);
}

Status complete_forward_operation(ForwardJournal& journal, const std::string& operation_id) {
  if (auto begun = run_journal_sql(journal.connection(), "BEGIN IMMEDIATE"); !begun) return begun;
  const auto work = [&]() -> Status {
    auto deleted = detail::execute_bound(journal.connection(), "DELETE FROM changes WHERE operation=?1",
                                         {detail::SqlValue::text(operation_id)});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return detail::execute_one_row(journal.connection(),
                                   "UPDATE operations SET phase='completed',active=NULL,context=x'7b7d' WHERE id=?1 AND "
                                   "phase='finishing' AND outcome IS NOT NULL",
                                   {detail::SqlValue::text(operation_id)});
  };
  return end_sql_transaction(journal, work());
}

Status clear_forward_transaction(ForwardJournal& journal, const OperationRow& row) {
  if (auto verified = verify_target_identity(journal); !verified) return verified;
  auto record = load_journal_record(journal);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) {
    // Another operation's (or the plan executor's) journal is not ours to remove.
    if (**record != forward_journal_record(row.admission)) return {};
  } else {
    if (!row.stage) return {};
    auto active = active_operation_exists(journal);
    if (!active) return std::unexpected(std::move(active.error()));
    if (*active) return {};
  }
  if (auto removed = remove_transaction(journal, row); !removed) return removed;
  if (*record) {
    if (auto unlinked = os::unlink_at(journal.companion(), std::string(kJournalFileName)); !unlinked) {
      return detail::io_failure(unlinked.error());
    }
  }
  return sync_journal_directory(journal.companion());
}

}  // namespace vss::forward
