/*
 * Chooses the slot a restore reads from: with no reference, the first completed slot the pool
 * lists; with a reference, the completed slot whose backup reference equals it exactly. A
 * malformed reference is refused before the pool is listed. An empty pool or an unmatched
 * reference is also refused.
 */
#include "harness_runtime/config/restore_slot.hpp"

#include <string>

#include "provider_v3/state/backup_ref.hpp"

namespace vss {

ProviderResult<SlotRecord> select_restore_slot(const BackupPool& pool, std::optional<std::string_view> reference) {
  if (reference) {
    if (auto form = check_backup_reference(*reference); !form) {
      return std::unexpected(to_provider_error(std::move(form.error())));
    }
  }
  auto slots = list_completed_slots(pool);
  if (!slots) return std::unexpected(to_provider_error(std::move(slots.error())));
  if (!reference) {
    if (slots->empty()) return refusal(ProviderErrorCode::provider_unavailable, "this target has no backup to restore");
    return std::move(slots->front());
  }
  for (SlotRecord& slot : *slots) {
    if (slot.backup_ref == *reference) return std::move(slot);
  }
  // The reference passed its check above: "slot-" and digits, shown as
  // typed.
  return refusal(ProviderErrorCode::provider_unavailable,
                 std::string(*reference) + " is not a completed backup of this target");
}

}  // namespace vss
