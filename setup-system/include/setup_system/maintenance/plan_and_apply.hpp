// The maintenance road's plan-then-apply: one configuration operation
// planned inside the process and handed at once to the plan executor of
// apply-operation, so the lock, the re-measurement, the backup capture, the
// recovery journal and the provider state behave as on the protocol road.
// The plan is never printed or written anywhere.
#pragma once

#include <string>
#include <string_view>

#include "harness_runtime/config/apply_request.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/plan/apply_effect.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::maintenance {

// The note under every report of a change that wrote or removed files.
inline constexpr std::string_view kOnlyRecordedFilesNote =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

// Plans `operation` with `effect` on the target as typed (scope none) and
// runs it: the executor's result object, or the first refusal. A refusal
// before the executor leaves the target untouched, except that the state
// directory and its backups directory may have been created. A restore
// effect without a slot is bound to the newest completed slot here. The
// refusal of a target holding forward contributions names, after its own
// text, the forward remove that takes them out.
[[nodiscard]] ProviderResult<json::Value> plan_and_apply_operation(const std::string& target,
                                                                   OperationKind operation, ApplyEffect effect,
                                                                   Applied applied);

// The result's "backup_ref" when it is a text, else "(none)".
[[nodiscard]] std::string recorded_backup_ref(const json::Value& result);

}  // namespace vss::maintenance
