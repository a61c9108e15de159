// Which completed backup slot a restore returns to.
#pragma once

#include <optional>
#include <string_view>

#include "harness_runtime/backups/backup_pool.hpp"
#include "setup_core/error.hpp"

namespace vss {

// The named completed slot, or without a name the newest one. A malformed
// name is refused with digest_mismatch; a name that is no completed slot of
// the pool, or an empty pool, with provider_unavailable. Reads only.
[[nodiscard]] ProviderResult<SlotRecord> select_restore_slot(const BackupPool& pool,
                                                             std::optional<std::string_view> reference);

}  // namespace vss
