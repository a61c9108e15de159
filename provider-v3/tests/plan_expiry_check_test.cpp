// The expiry check every apply makes of a plan's stamp, against a pinned
// clock: the stamp's whole second may equal the current one, not lie below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_v3/plan/plan_expiry.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/fault.hpp"

namespace vss {
namespace {

TEST(PlanExpiryCheck, AdmitsOnlyAWellFormedStampNotBelowTheCurrentSecond) {
  // 2026-01-01T00:00:00Z and a half.
  os::override_realtime_clock(1767225600500);
  struct Case {
    std::string plan;
    std::string expected;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {R"({"expires_at":"2026-01-01T00:00:00.000Z"})", ""},
      {R"({"expires_at":"2026-01-01T00:00:01.000Z"})", ""},
      {R"({"expires_at":"2025-12-31T23:59:59.999Z"})",
       "stale: this plan expired before it was applied; no effect was made"},
      {R"({"expires_at":"2026-01-01T00:00:00Z"})",
       "stale: the plan's expiry \"2026-01-01T00:00:00Z\" is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no "
       "authorization could be read from it; no effect was made"},
      {R"({"expires_at":null})", "provider_unavailable: the plan artifact has no expires_at"},
      {R"({})", "provider_unavailable: the plan artifact has no expires_at"},
      {R"([])", "provider_unavailable: the plan artifact has no expires_at"},
  };
  for (const Case& c : cases) {
    auto plan = json::parse_json(c.plan);
    ASSERT_TRUE(plan.has_value());
    auto checked = check_plan_expiry(*plan);
    const std::string got = checked ? std::string()
                                    : std::string(display_error_code(*checked.error().code)) + ": " +
                                          checked.error().message;
    EXPECT_EQ(got, c.expected) << c.plan;
  }
  os::override_realtime_clock(std::nullopt);
}

}  // namespace
}  // namespace vss
