// The expiry the maintenance road gives its own plans: ten minutes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vss {

inline constexpr std::int64_t kPlanLifetimeSeconds = 600;

// The stamp of the whole second `now` falls in, plus the plan lifetime
// (saturating), with the millisecond field "000". A time before the epoch
// gives the epoch itself, without the lifetime. Cannot fail.
[[nodiscard]] std::string compute_plan_expiry(std::chrono::system_clock::time_point now);

}  // namespace vss
