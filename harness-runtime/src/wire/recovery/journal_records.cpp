// What recovery reads of the records a journal names: the recorded scope and
// ownership, the journal's slot and what its effect may have reached.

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

// The recorded ownership of the provider state, its refusal as recovery's.
ProviderResult<std::vector<std::string>> load_recovery_ownership(const ManagedTarget& managed, TargetScope scope) {
  auto recorded = load_recorded_ownership(provider_descriptor(), managed.target.path, scope);
  if (!recorded && recorded.error().code == ProviderErrorCode::unsupported_native_surface) {
    // Recovery says itself what lets the user out.
    std::string& message = recorded.error().message;
    if (message.ends_with(kForeignStateRemedy)) message.erase(message.size() - kForeignStateRemedy.size());
    return std::unexpected(untrusted_record(std::move(recorded.error())));
  }
  return recorded;
}

ProviderResult<TargetScope> read_journal_scope(const Journal& journal) {
  if (!journal.target_scope) return TargetScope::none;
  if (*journal.target_scope == "project") return TargetScope::project;
  if (*journal.target_scope == "user_root") return TargetScope::user_root;
  return std::unexpected(recovery_refusal("the recorded recovery scope is invalid"));
}

ProviderResult<std::string> measure_recorded(const ManagedTarget& managed, const std::vector<std::string>& recorded) {
  return to_provider_result(
      build_target_manifest(managed.target, recorded, preserved_entry_names(provider_descriptor())));
}

// The slot the journal names, verified complete.
ProviderResult<LoadedSlot> load_journal_slot(const ManagedTarget& managed, const Journal& journal) {
  if (!journal.backup_ref) {
    return std::unexpected(recovery_refusal("the journal names no backup, so the pre-operation target cannot be restored"));
  }
  auto reference = to_provider_result(check_backup_reference(*journal.backup_ref));
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto slot = to_provider_result(load_slot(managed.pool.path, *reference));
  // A slot that cannot be loaded may be no slot of this provider's at all.
  if (!slot) slot.error().message += kUntrustedRecordRemedy;
  return slot;
}

ProviderResult<void> check_saved_state_belongs(const ManagedTarget& managed, const SlotRecord& record) {
  if (!record.previous_provider_state) return {};
  const ProviderState& saved = *record.previous_provider_state;
  const ProviderDescriptor& descriptor = provider_descriptor();
  if (saved.canonical_target != lossy_utf8(managed.target.path) || saved.provider_id != descriptor.provider_id ||
      saved.harness_id != descriptor.harness_id) {
    return std::unexpected(recovery_refusal("saved provider metadata belongs to another target"));
  }
  return {};
}

// The slots a recovery record names: its first capture and the later ones.
std::vector<std::string> captures_named_by(const RecoveryCapture& captured) {
  std::vector<std::string> references{captured.backup_ref};
  references.insert(references.end(), captured.later_backup_refs.begin(), captured.later_backup_refs.end());
  return references;
}

// The paths the effect of a slot's operation may have written: the slot's
// payload files, its write set, and the provider state file.
ProviderResult<std::vector<std::string>> paths_effect_reached(const LoadedSlot& slot) {
  auto paths = read_back_tree(slot.payload, "");
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (slot.record.write_set) paths->insert(paths->end(), slot.record.write_set->begin(), slot.record.write_set->end());
  paths->emplace_back(provider_descriptor().state_file_name);
  return paths;
}

}  // namespace vss::wire::recovery_steps
