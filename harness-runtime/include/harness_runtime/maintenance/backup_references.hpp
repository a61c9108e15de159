// How the maintenance commands name a target's backup pool and one slot in
// it: the pool of the validated target, and the --backup text checked for
// its form. Nothing here creates or changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness_runtime/config/managed_target.hpp"
#include "setup_core/error.hpp"

namespace vss {

// The reason `hold` records when no --reason is given.
[[nodiscard]] std::string_view default_hold_reason();

// The validated target with its state directory and its pool ("backups" in
// the state directory, keep 10). Nothing is created.
[[nodiscard]] ProviderResult<ManagedTarget> target_backup_pool(std::string_view target);

// The --backup text when it has the form of a backup reference; without one
// the refusal names the completed slots, newest first, so the user can pick
// one. Whether the reference names an existing slot is left to the caller.
// command: the command word shown in the refusals.
[[nodiscard]] ProviderResult<std::string> resolve_backup_ref(const BackupPool& pool,
                                                             const std::optional<std::string>& given,
                                                             std::string_view command);

}  // namespace vss
