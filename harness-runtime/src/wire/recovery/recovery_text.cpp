// The words of recovery's refusals and replies, written once.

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

ProviderError recovery_refusal(std::string message) {
  return ProviderError::refusal(ProviderErrorCode::recovery_required, std::move(message));
}

// A failure of the restore, with the system's cause when it has one: the
// refusal says what to mend before recovery runs again.
ProviderError restore_failure(const RuntimeError& error) {
  ProviderError refused = to_provider_error(error);
  if (error.source && error.source->os_error != 0) refused.message += ": " + describe_os_error(error.source->os_error);
  return refused;
}

// The reply's names of the captures that later runs took.
void insert_later_captures(json::Object& reply, const std::vector<std::string>& later) {
  if (later.empty()) return;
  json::Array names;
  for (const std::string& reference : later) names.emplace_back(reference);
  reply.insert("later_backup_refs", json::Value(std::move(names)));
}

// What a refusal or a reply adds for the captures later runs took.
std::string later_captures_text(const std::vector<std::string>& later) {
  if (later.empty()) return "";
  std::string text = ", what was written into it between runs of recovery is kept in ";
  for (std::size_t i = 0; i < later.size(); ++i) text += (i > 0 ? ", " : "") + later[i];
  return text;
}

// A record that names a path outside the surface is no recovery's to act
// on, whoever finds it: refused as recovery_required.
ProviderError untrusted_record(ProviderError error) {
  return recovery_refusal(std::move(error.message) + std::string(kUntrustedRecordRemedy));
}

// What the reply says of bytes kept beside the files they came out of.
std::optional<std::string> kept_beside_text(const std::vector<std::string>& kept) {
  if (kept.empty()) return std::nullopt;
  std::string text = "bytes a stopped write had taken out of the target were kept at ";
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i > 0 ? ", " : "") + kept[i];
  return text;
}

// A refusal before recovery changed anything: what stopped it and the
// system's cause, then what lets the user out.
ProviderError not_recovered(const RuntimeError& error) {
  ProviderError refused = restore_failure(error);
  refused.message += "; the target was not changed and the journal was preserved: run the same recover-operation "
                     "again once that is resolved";
  return refused;
}

// What a refusal of recovery that changed part of the target adds: where
// its earlier content is kept, and that the journal waits for a rerun.
std::string partly_restored(const ManagedTarget& managed, const RecoveryCapture& captured) {
  return "; the target may be partly restored, what it held before recovery began is kept in " +
         captured.backup_ref + later_captures_text(captured.later_backup_refs) + ", and the journal was preserved: run the same recover-operation again once that is resolved: " +
         recover_operation_command(managed.target.path);
}

ProviderError entry_in_the_way(const std::string& target, const std::string& path, const PathDifference& difference) {
  const std::string standing = join_path(target, difference.path);
  // The subject of how_it_differs: the path itself, or the folder on its way.
  const std::string subject = difference.path == path ? "it" : lossy_utf8(standing);
  return ProviderError::refusal(
      ProviderErrorCode::provider_unavailable,
      "cannot read " + lossy_utf8(join_path(target, path)) + ": " + subject + " " + how_it_differs(difference) +
          ", which recovery neither opens nor writes over; nothing was changed and the journal was preserved: keep "
          "it by moving the " +
          std::string(what_stands_there(difference)) + " out of the names recovery restores, then run the same "
          "recover-operation again:\n" +
          move_out_of_owned_names_line(target, {difference.path}) + "\n" + recover_operation_command(target));
}

}  // namespace vss::wire::recovery_steps
