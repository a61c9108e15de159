// The plan executor: carries out one approved configuration plan on a target
// under its lock. It measures every precondition of the plan again, captures
// a backup slot, publishes the recovery journal, performs exactly one effect,
// records the new provider state file, commits and clears the journal. Up to
// the capture nothing in the target changes but target.lock, so every
// refusal until then says that no effect was made; from the journal on, an
// interrupted or failed apply is left for recover-operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness_runtime/config/apply_request.hpp"
#include "harness_runtime/config/managed_target.hpp"
#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// What the current provider state says the target holds; all empty when the
// state file is absent or of another schema.
struct StateSummary {
  std::optional<std::string> setup_stable_id;
  std::optional<std::string> setup_definition_digest;
  std::vector<std::string> written_paths;
};

// Runs the apply and answers with the result object ("state": "verified",
// "operation", "plan_digest", "expected_target_digest",
// "target_identity_digest", "backup_ref", "setup_id"). The lock is released
// on every path; what a refusal leaves behind depends on how far it got (see
// the steps in plan_executor.cpp).
[[nodiscard]] ProviderResult<json::Value> execute_plan(const std::string& target, const ApplyRequest& request);

// locate_target_state, then the state directory made private (0700, created
// when missing) and the backup pool opened (created when missing).
[[nodiscard]] ProviderResult<ManagedTarget> open_target_state(std::string_view target_text);

// The summary of the provider state at the target root, or the refusal of a
// state file that cannot be read.
[[nodiscard]] ProviderResult<StateSummary> read_state_summary(const std::string& target);

// For remove and remove_with_end_state: the provider state file must load
// (whatever its outcome). Other effects pass. Reads only.
[[nodiscard]] ProviderResult<void> check_remove_state_readable(const std::string& target, const ApplyEffect& effect);

// Decodes the plan's "native_capture": "roots" and "excluded" (arrays of
// texts) and "current_digest" required, "restore_digest" optional,
// "base_root" absent reading as target; other members ignored, a member
// given twice refused. Any misfit: "invalid native capture binding", stale.
[[nodiscard]] ProviderResult<NativeCapture> read_native_capture(const json::Value& value);

// Whether two bindings name the same capture, member by member.
[[nodiscard]] bool same_native_capture(const NativeCapture& a, const NativeCapture& b);

// "project" or "user_root"; none has no name.
[[nodiscard]] std::optional<std::string_view> target_scope_name(TargetScope scope);

}  // namespace vss
