/*
 * Resolves which backup a command acts on. A given reference is checked and returned as the
 * checked reference's text. Without one, the command is refused with a message that lists the
 * target's completed backups or says there are none. target_backup_pool only forwards to the
 * target state lookup.
 */
#include "harness_runtime/maintenance/backup_references.hpp"

#include <utility>
#include <vector>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/maintenance/join_with_comma.hpp"
#include "provider_v3/state/backup_ref.hpp"
#include "setup_core/text/quoted.hpp"

namespace vss {

std::string_view default_hold_reason() { return "no reason recorded"; }

ProviderResult<ManagedTarget> target_backup_pool(std::string_view target) { return locate_target_state(target); }

ProviderResult<std::string> resolve_backup_ref(const BackupPool& pool, const std::optional<std::string>& given,
                                               std::string_view command) {
  auto slots = list_completed_slots(pool);
  // The completed slots are listed before any given reference is checked, so a failure to read the
  // pool refuses the command even when a reference was given.
  if (!slots) return std::unexpected(to_provider_error(std::move(slots.error())));
  if (given) {
    auto checked = check_backup_reference(*given);
    if (checked) return checked->text();
    return refusal(ProviderErrorCode::provider_unavailable, text::quote_text(*given) + " is not a backup reference: " +
                                                                display_runtime_error(checked.error()));
  }
  if (slots->empty()) {
    return refusal(ProviderErrorCode::provider_unavailable,
                   std::string(command) + " requires --backup <ref>, and this target has no backups");
  }
  std::vector<std::string> references;
  references.reserve(slots->size());
  // Example: slots a and b give "... this target holds a, b".
  for (const SlotRecord& slot : *slots) references.push_back(slot.backup_ref);
  return refusal(ProviderErrorCode::provider_unavailable, std::string(command) +
                                                              " requires --backup <ref>; this target holds " +
                                                              join_with_comma(references));
}

}  // namespace vss
