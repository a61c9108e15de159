#include "provider_v3/plan/plan_expiry.hpp"

#include <limits>

#include "setup_core/time/civil_time.hpp"

namespace vss {

std::string compute_plan_expiry(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return format_expiry_stamp(0);
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t expiry = seconds > kLargest - kPlanLifetimeSeconds ? kLargest : seconds + kPlanLifetimeSeconds;
  return format_expiry_stamp(expiry);
}

}  // namespace vss
