/*
 * Stamps a plan with the moment it stops authorizing an apply, and later checks that stamp against
 * the clock. compute_plan_expiry adds kPlanLifetimeSeconds to the current whole seconds and
 * formats the result; check_plan_expiry reads the stamp back through parse_expiry and compares it
 * with current_unix_seconds.
 */
#include "provider_v3/plan/plan_expiry.hpp"

#include <limits>

#include "setup_core/os/clock.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/time/civil_time.hpp"

namespace vss {

std::string compute_plan_expiry(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A clock before the epoch gets 0 as the stamp, without the lifetime added.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return format_expiry_stamp(0);
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  // Saturates instead of overflowing: a base within kPlanLifetimeSeconds of the int64 maximum
  // yields the maximum itself.
  const std::int64_t expiry = seconds > kLargest - kPlanLifetimeSeconds ? kLargest : seconds + kPlanLifetimeSeconds;
  return format_expiry_stamp(expiry);
}

ProviderResult<void> check_plan_expiry(const json::Value& plan) {
  const json::Value* stamp = plan.is_object() ? plan.get("expires_at") : nullptr;
  if (stamp == nullptr || !stamp->is_string()) {
    return refusal(ProviderErrorCode::provider_unavailable, "the plan artifact has no expires_at");
  }
  const std::optional<std::int64_t> expiry = parse_expiry(stamp->as_string());
  if (!expiry) {
    return refusal(ProviderErrorCode::stale,
                   "the plan's expiry " + text::quote_text(stamp->as_string()) +
                       " is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no authorization could be read from "
                       "it; no effect was made");
  }
  // The comparison is strict, so a plan whose expiry equals the current second is still accepted.
  if (*expiry < current_unix_seconds()) {
    return refusal(ProviderErrorCode::stale, "this plan expired before it was applied; no effect was made");
  }
  return {};
}

}  // namespace vss
