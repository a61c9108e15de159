// The expiry of a plan: the one the maintenance road gives its own plans
// (ten minutes on), and the check every apply makes of a plan's stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

inline constexpr std::int64_t kPlanLifetimeSeconds = 600;

// The stamp of the whole second `now` falls in, plus the plan lifetime
// (saturating), with the millisecond field "000". A time before the epoch
// gives the epoch itself, without the lifetime. Cannot fail.
[[nodiscard]] std::string compute_plan_expiry(std::chrono::system_clock::time_point now);

// Reads the plan's "expires_at" ("the plan artifact has no expires_at",
// provider_unavailable, when it is no string) and refuses with stale a stamp
// that is not exactly YYYY-MM-DDTHH:MM:SS.mmmZ, or one below the current
// whole second of the system clock. Reads only the clock.
[[nodiscard]] ProviderResult<void> check_plan_expiry(const json::Value& plan);

}  // namespace vss
