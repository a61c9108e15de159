// A forward operation is ended from its own journal, before the backup
// road's recovery.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/backups/native_snapshot.hpp"
#include "harness_runtime/backups/slot_record.hpp"
#include "harness_runtime/config/apply_effects.hpp"
#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/config/captured_content.hpp"
#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"
#include "harness_runtime/config/pending_operation.hpp"
#include "harness_runtime/config/plan_executor.hpp"
#include "harness_runtime/config/recorded_paths.hpp"
#include "harness_runtime/backups/whole_file.hpp"
#include "harness_runtime/journal/journal.hpp"
#include "harness_runtime/journal/recovery_capture.hpp"
#include "harness_runtime/journal/recovery_window.hpp"
#include "harness_runtime/wire/forward/forward_configuration.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "provider_v3/state/provider_state.hpp"
#include "setup_core/forward/admission.hpp"
#include "setup_core/forward/forward_journal.hpp"
#include "setup_core/forward/journal_error.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/fs/tree_manifest.hpp"
#include "setup_core/lock/target_lock.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/store/held_store.hpp"
#include "wire/protocol_commands.hpp"
#include "wire/transaction_leftover.hpp"
#include "wire/recovery/recovery_steps.hpp"
#include "wire/recovery/recovery_text.hpp"

namespace vss::wire::recovery_steps {
namespace {

// The reply for a forward operation that recovery ended.
json::Value forward_recovery_reply(const ResolvedForwardOperation& resolved) {
  const std::string named = "operation " + resolved.request.operation_id + ", a forward " + resolved.request.operation;
  std::string detail;
  if (resolved.phase == "prepared") {
    detail = named + " that was only prepared, was withdrawn; no file was changed";
  } else if (resolved.phase == "applying" || resolved.phase == "finishing") {
    detail = named + ", was finished from what its journal recorded";
  } else {
    detail = named + ", had ended (" + resolved.phase + "); what it left behind was cleared";
  }
  json::Object reply;
  reply.insert("state", json::Value("verified"));
  reply.insert("recovered", json::Value(true));
  reply.insert("phase", json::Value(resolved.phase));
  reply.insert("detail", json::Value(std::move(detail)));
  const json::Value* identity = resolved.outcome.is_object() ? resolved.outcome.get("target_identity_digest") : nullptr;
  if (identity != nullptr && identity->is_string()) {
    reply.insert("target_digest", *identity);
    reply.insert("target_identity_digest", *identity);
  }
  return json::Value(std::move(reply));
}

// Whether the forward journal's rollback journal stands: a write of it
// began and has not ended.
bool forward_write_open(const ManagedTarget& managed) {
  const std::string rollback = join_path(join_path(managed.state_directory, forward::kForwardStoreDirectory),
                                         std::string(store::kRecordsJournal));
  return os::stat_at(os::kWorkingDirectory, rollback, os::Follow::no).has_value();
}

}  // namespace

// A forward operation is never restored from a backup it does not have: it
// is ended from its own journal, before the backup road's recovery, which
// would take its journal.json for one of its own. A forward journal that a
// report could not read is opened for writing all the same: a write cut
// short is rolled back by the opening, and one that had not begun to change
// the journal is ended there (forward_write_ended says so). Either way the
// journal then holds its last commit, and an operation whose effects began
// was admitted by an earlier commit, so it is found and finished.
ProviderResult<std::optional<json::Value>> resolve_forward(const ManagedTarget& managed, bool& forward_write_ended) {
  forward_write_ended = false;
  std::optional<forward::Admission> named;
  auto journal = read_journal(managed.state_directory);
  if (journal && *journal && is_forward_operation_journal(**journal, managed.state_directory)) {
    named = forward_request_of(**journal);
  }
  if (!named) {
    auto open = open_forward_operation(managed);
    if (open && !*open) return std::optional<json::Value>();
  }
  const bool write_open = forward_write_open(managed);
  auto resolved = resolve_forward_operation(provider_descriptor(), managed.target, named);
  forward_write_ended = resolved && write_open && !forward_write_open(managed);
  if (!resolved) {
    // Said for this command: what names a changed path is put back, then
    // recovery runs again; anything else may be a journal it cannot use.
    std::string& message = resolved.error().message;
    if (message.ends_with(forward::kSameApplyAgain)) {
      message.replace(message.size() - forward::kSameApplyAgain.size(), forward::kSameApplyAgain.size(),
                      "run the same recover-operation again: " + recover_operation_command(managed.target.path));
    } else {
      message += "; the same recover-operation goes on from there once that is resolved. If vexlor-setup-system "
                 "did not write the forward journal at " +
                 lossy_utf8(join_path(managed.state_directory, forward::kForwardStoreDirectory)) +
                 ", set that directory aside first";
    }
    return std::unexpected(std::move(resolved.error()));
  }
  if (!*resolved) {
    if (named) {
      return std::unexpected(recovery_refusal(name_forward_operation(**journal) +
                                              " that its forward journal does not hold; the journal was preserved "
                                              "and nothing was changed. If vexlor-setup-system did not write this "
                                              "record, set the state directory aside and run recover-operation "
                                              "again"));
    }
    return std::optional<json::Value>();
  }
  return std::optional(forward_recovery_reply(**resolved));
}

}  // namespace vss::wire::recovery_steps
