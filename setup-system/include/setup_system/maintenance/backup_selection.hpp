// How hold and release name a target's backup pool and one of its slots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness_runtime/backups/backup_pool.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "setup_core/error.hpp"

namespace vss::maintenance {

// The validated target with its pool ("backups" in the state directory,
// keep 10). Creates nothing.
[[nodiscard]] ProviderResult<ManagedTarget> target_backup_pool(std::string_view target);

// The --backup text when it has the form of a backup reference (whether
// such a slot exists is left to the caller); without one, a refusal naming
// the completed slots, newest first. `command` is the word messages name.
[[nodiscard]] ProviderResult<std::string> resolve_backup_ref(const BackupPool& pool,
                                                             const std::optional<std::string>& given,
                                                             std::string_view command);

// The reason hold records when none is given.
[[nodiscard]] std::string_view default_hold_reason();

}  // namespace vss::maintenance
