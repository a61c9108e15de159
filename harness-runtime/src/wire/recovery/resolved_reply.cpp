// The end of a resolved journal: cleared, then the reply.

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

// Clears the journal that recovery resolved, then replies with its phase,
// the slot the target was restored from (if it was) and the target as
// recovery left it.
ProviderResult<json::Value> clear_resolved_journal(const ManagedTarget& managed, const Journal& journal,
                                                   const std::optional<std::string>& restored_from,
                                                   const ResolvedTarget& resolved,
                                                   const RecoveryCapture* captured) {
  if (auto cleared = to_provider_result(clear_journal(managed.state_directory)); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // What the journal kept open ends with it; a failure here only leaves
  // what the next run tidies, so the recovery still answers. The record of
  // the capture stays: a run stopped before it answered leaves the next to
  // name the slot.
  (void)release_operation_holds(managed.pool, std::nullopt);
  (void)prune_pool(managed.pool);
  json::Object reply;
  reply.insert("state", json::Value("verified"));
  reply.insert("recovered", json::Value(true));
  reply.insert("phase", json::Value(display_journal_phase(journal.phase)));
  if (restored_from) reply.insert("restored_from", json::Value(*restored_from));
  if (captured != nullptr) {
    reply.insert("backup_ref", json::Value(captured->backup_ref));
    insert_later_captures(reply, captured->later_backup_refs);
  }
  if (resolved.detail) reply.insert("detail", json::Value(*resolved.detail));
  reply.insert("target_digest", json::Value(resolved.digest));
  reply.insert("target_identity_digest", json::Value(resolved.identity));
  return json::Value(std::move(reply));
}

}  // namespace vss::wire::recovery_steps
