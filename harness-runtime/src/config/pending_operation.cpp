/*
 * Detects unfinished work on a managed target that must be recovered before anything new is
 * planned. pending_operation checks incomplete pool slots and the transaction directory through
 * planning_preflight, and then the forward store's active operation. open_forward_operation reads
 * that store without following symlinks and treats a missing state directory as no operation.
 * journal_of_forward_operation rebuilds a Journal from the admission record so a forward operation
 * can be named like a transaction journal. refuse_open_forward_operation turns an open forward
 * operation into a recovery_required refusal.
 */
#include "harness_runtime/config/pending_operation.hpp"

#include <cerrno>
#include <utility>

#include "harness_runtime/journal/journal.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/files.hpp"

namespace vss {
namespace {

// Said as the planning preflight says a forward operation's journal.json,
// with the command that ends it from its journal alone.
std::string describe_open_forward_operation(const ManagedTarget& managed, const forward::ActiveOperation& operation) {
  // Any phase other than exactly "prepared" is described as not finished.
  return name_forward_operation(journal_of_forward_operation(operation)) +
         (operation.phase == "prepared" ? " that was prepared and not applied" : " that has not finished") + "; " +
         forward_way_out(managed.target.path);
}

}  // namespace

// The phase is always prepared, whatever the operation's own phase. Only admission fields are
// copied, so the name reflects what was admitted.
Journal journal_of_forward_operation(const forward::ActiveOperation& operation) {
  Journal journal;
  journal.phase = JournalPhase::prepared;
  journal.operation_id = operation.admission.operation_id;
  journal.operation = operation.admission.operation;
  journal.plan_digest = operation.admission.plan_digest;
  journal.target_precondition_digest = operation.admission.target_precondition_digest;
  journal.target_scope = operation.admission.target_scope;
  return journal;
}

ProviderResult<std::optional<forward::ActiveOperation>> open_forward_operation(const ManagedTarget& managed) {
  const std::string where = lossy_utf8(join_path(managed.state_directory, forward::kForwardStoreDirectory));
  // Every read failure becomes recovery_required, naming the store path and the recovery command,
  // because an unreadable journal may hide an unfinished operation.
  const auto unreadable = [&where, &managed](const std::string& why) {
    return refusal(ProviderErrorCode::recovery_required,
                   "the forward journal at " + where + " cannot be read: " + why +
                       "; a forward operation may be unfinished there, and it is ended by: " +
                       recover_operation_command(managed.target.path));
  };
  // The target is opened path-only and without following a symlink; only its state subdirectory is
  // opened readable.
  auto target = os::open_directory(os::kWorkingDirectory, managed.target.path, os::DirectoryHandle::path_only,
                                   os::Follow::no);
  if (!target) return unreadable(describe_os_error(target.error()));
  auto state = os::open_directory(target->get(), managed.target.state_dir_name, os::DirectoryHandle::readable,
                                  os::Follow::no);
  if (!state) {
    // A missing state directory means nothing was ever recorded there, so there is no operation;
    // any other errno is refused.
    if (state.error() == ENOENT) return std::optional<forward::ActiveOperation>();
    return unreadable(describe_os_error(state.error()));
  }
  auto active = forward::read_active_operation(state->get());
  if (!active) return unreadable(active.error().message);
  return std::move(*active);
}

ProviderResult<std::optional<std::string>> pending_operation(const ManagedTarget& managed) {
  auto incomplete = list_incomplete_slots(managed.pool);
  if (!incomplete) return std::unexpected(to_provider_error(std::move(incomplete.error())));
  auto preflight = planning_preflight(managed.state_directory,
                                      join_path(managed.state_directory, kTransactionDirectoryName), *incomplete);
  if (!preflight) {
    if (preflight.error().kind != RuntimeErrorKind::recovery_required) {
      return std::unexpected(to_provider_error(std::move(preflight.error())));
    }
    // A recovery_required preflight is not a failure here: its message is the pending description.
    // Other error kinds propagate as errors.
    return std::optional<std::string>(std::move(preflight.error().message));
  }
  // An apply killed after its row was admitted and before journal.json was
  // published leaves only the row.
  auto forward = open_forward_operation(managed);
  // An unreadable forward store is also reported as pending work, carrying the refusal's message,
  // not as an error.
  if (!forward) return std::optional<std::string>(std::move(forward.error().message));
  if (!*forward) return std::optional<std::string>();
  return std::optional<std::string>(describe_open_forward_operation(managed, **forward));
}

ProviderResult<void> refuse_open_forward_operation(const ManagedTarget& managed) {
  auto forward = open_forward_operation(managed);
  // Errors reading the forward store yield success here; only an operation that was actually read
  // causes a refusal.
  if (!forward || !*forward) return {};
  return refusal(ProviderErrorCode::recovery_required, describe_open_forward_operation(managed, **forward));
}

}  // namespace vss
