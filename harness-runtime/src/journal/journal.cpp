/*
 * Keeps the single journal file in a target's state directory, recording an operation and its
 * phase. publish_journal writes it as prepared only when no entry exists at its path,
 * commit_journal rewrites it as committed, and clear_journal removes it. Each write encodes
 * canonical JSON and goes through a staged write. read_journal accepts only a journal of this
 * build's schema that names a valid backup reference, and reports anything else as
 * recovery_required. planning_preflight uses it, together with the transaction directory and
 * incomplete backup slots, to refuse planning until recovery has run. The forward helpers
 * recognise a prepared journal of the forward road and describe it.
 */
#include "harness_runtime/journal/journal.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "harness_runtime/backups/whole_file.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/json/canonical.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss {
namespace {

std::string journal_path(const std::string& state_directory) { return join_path(state_directory, kJournalFileName); }

// Every error from this helper has the kind recovery_required, which is what makes planning stop
// and point to recover-operation.
std::unexpected<RuntimeError> recovery(std::string message) {
  return runtime_error(RuntimeErrorKind::recovery_required, std::move(message));
}

}  // namespace

// Any journal text that is not UTF-8 fails with cause code 0 instead of being encoded lossily.
Result<json::Object> build_journal_json(const Journal& journal) {
  if (!journal_texts_are_utf8(journal)) {
    return std::unexpected(RuntimeError(RuntimeErrorKind::state_unavailable, "cannot encode the journal",
                                        ErrorCause{0, "a text of the journal is not UTF-8"}));
  }
  return journal_object(journal);
}

// The order is: check and build the object, produce canonical bytes, then one staged write. A
// failure at any step leaves the file on disk as it was.
Status write_journal(const Journal& journal, const std::string& state_directory) {
  auto object = build_journal_json(journal);
  if (!object) return std::unexpected(std::move(object.error()));
  auto bytes = json::canonical_json(json::Value(std::move(*object)));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_staged(journal_path(state_directory), *bytes);
}

Result<Journal> publish_journal(Journal journal, const std::string& state_directory) {
  // Any entry counts, a directory or a link (dangling or not) included: none
  // of them is this program's to write over.
  if (os::stat_at(os::kWorkingDirectory, journal_path(state_directory), os::Follow::no)) {
    return recovery("a journal is already published; only recovery may resolve it");
  }
  // The phase is forced here, so whatever phase the caller passed in, the published journal is
  // prepared.
  journal.phase = JournalPhase::prepared;
  if (auto written = write_journal(journal, state_directory); !written) return std::unexpected(std::move(written.error()));
  return journal;
}

// Has no existence check: it overwrites whatever journal is at the path with the committed phase.
Result<Journal> commit_journal(Journal journal, const std::string& state_directory) {
  journal.phase = JournalPhase::committed;
  if (auto written = write_journal(journal, state_directory); !written) return std::unexpected(std::move(written.error()));
  return journal;
}

// A missing file means no journal (an empty optional). Reads are capped at kJournalMaxBytes.
Result<std::optional<Journal>> read_journal(const std::string& state_directory) {
  const std::string path = journal_path(state_directory);
  auto bytes = read_whole_file(path, kJournalMaxBytes);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<Journal>();
    // A link in the state directory's place is no journal of its own: it is
    // refused as ensure_private_dir refuses it, never read through.
    if (bytes.error() == ELOOP || bytes.error() == ENOTDIR) {
      // Only when the state directory entry itself is not a directory (checked without following a
      // link) is the target reported as invalid. Otherwise the failure falls through to
      // recovery_required.
      auto st = os::stat_at(os::kWorkingDirectory, state_directory, os::Follow::no);
      if (st && !S_ISDIR(st->st_mode)) {
        return runtime_error(RuntimeErrorKind::invalid_target,
                             lossy_utf8(state_directory) + " exists but is not a plain directory");
      }
    }
    return os::fail_with_os_error(RuntimeErrorKind::recovery_required,
                                  "a journal exists at " + lossy_utf8(path) + " but cannot be read", bytes.error());
  }
  auto journal = parse_journal(*bytes);
  if (!journal) {
    return std::unexpected(RuntimeError(RuntimeErrorKind::recovery_required,
                                        "a journal exists at " + lossy_utf8(path) + " but does not parse",
                                        ErrorCause{0, journal.error().display()}));
  }
  // An older or a newer schema is refused alike. Both need recovery.
  if (journal->schema_version != kJournalSchemaVersion) {
    return recovery("journal schema " + std::to_string(journal->schema_version) + " is not the " +
                    std::to_string(kJournalSchemaVersion) + " this build writes");
  }
  if (journal->backup_ref && !check_backup_reference(*journal->backup_ref)) {
    // Quoted: a stranger's text may hold control characters. No recovery
    // can act on a journal naming no slot.
    return recovery("journal backup reference " + text::quote_text(*journal->backup_ref) +
                    " is not valid; set the journal aside at " + lossy_utf8(path) +
                    " if vexlor-setup-system did not write it");
  }
  return std::optional<Journal>(std::move(*journal));
}

// A missing journal counts as cleared, so calling this twice succeeds.
Status clear_journal(const std::string& state_directory) {
  const std::string path = journal_path(state_directory);
  if (auto removed = remove_file_synced(path); !removed && removed.error() != ENOENT) {
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot clear " + lossy_utf8(path),
                                  removed.error());
  }
  return {};
}

// Copies the five admission fields straight from the journal.
forward::Admission forward_request_of(const Journal& journal) {
  return forward::Admission{journal.operation_id, journal.plan_digest, journal.operation,
                            journal.target_precondition_digest, journal.target_scope};
}

// A journal is a forward one only when it is prepared, names no backup, passes admission
// validation, and the forward store under the state directory is a real directory (not a link to
// one).
bool is_forward_operation_journal(const Journal& journal, const std::string& state_directory) {
  if (journal.phase != JournalPhase::prepared || journal.backup_ref) return false;
  if (!forward::validate_admission(forward_request_of(journal))) return false;
  const std::string store = join_path(state_directory, forward::kForwardStoreDirectory);
  auto st = os::stat_at(os::kWorkingDirectory, store, os::Follow::no);
  return st && S_ISDIR(st->st_mode);
}

std::string name_forward_operation(const Journal& journal) {
  return "operation " + journal.operation_id + " is a forward " + journal.operation;
}

// The target is passed through shell_word so that the suggested command can be pasted into a shell
// as one argument.
std::string recover_operation_command(std::string_view target) {
  return "recover-operation --target " + text::shell_word(lossy_utf8(target)) + " --json";
}

std::string forward_way_out(std::string_view target) {
  return "recover-operation finishes it, or withdraws it if it was only prepared (changing no file then): " +
         recover_operation_command(target);
}

// The checks run in a fixed order: the journal, then a leftover transaction path, then the first
// incomplete slot. Only the first problem found is reported. An unreadable journal passes its own
// error through. The target in the suggested command is the state directory's parent, or the
// directory itself when it has no parent.
Status planning_preflight(const std::string& state_directory, const std::string& transaction_path,
                          const std::vector<std::string>& incomplete_slots) {
  const std::string target = parent_path(state_directory).value_or(state_directory);
  const std::string way_out = ": " + recover_operation_command(target);
  auto journal = read_journal(state_directory);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (*journal) {
    const std::string journaled = "operation " + (*journal)->operation_id + " is journaled as " +
                                  std::string(display_journal_phase((*journal)->phase)) +
                                  "; run recovery before planning";
    // The forward road's own journal is said the same way, then what kind
    // of operation it is and what recovery does with it.
    if (is_forward_operation_journal(**journal, state_directory)) {
      return recovery(journaled + "; it is a forward " + (*journal)->operation + " that has not finished; " +
                      forward_way_out(target));
    }
    return recovery(journaled + way_out);
  }
  // Any entry at the transaction path blocks planning, links included.
  if (os::stat_at(os::kWorkingDirectory, transaction_path, os::Follow::no)) {
    return recovery("a transaction directory remains at " + lossy_utf8(transaction_path) +
                    "; run recovery before planning" + way_out);
  }
  // Only the first incomplete slot is named, even when there are several.
  if (!incomplete_slots.empty()) {
    return recovery("backup slot " + lossy_utf8(incomplete_slots.front()) +
                    " is incomplete; run recovery before planning" + way_out);
  }
  return {};
}

}  // namespace vss
