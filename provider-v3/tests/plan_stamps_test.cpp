/*
 * Tests the ten-minute plan expiry stamp and the operation id. compute_plan_expiry takes the
 * clock's whole second, adds kPlanLifetimeSeconds and formats a millisecond stamp, which
 * parse_expiry turns back into seconds. operation_id_at derives an id from a provider name, a
 * digest and a second, and is checked against a Python reference script; new_operation_id reads
 * the clock itself, so its test must hold the second steady between reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "provider_v3/plan/operation_id.hpp"
#include "provider_v3/plan/plan_expiry.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/time/civil_time.hpp"
#include "support/python_check.hpp"

namespace vss {
namespace {

using std::chrono::system_clock;

// Builds a time point from whole seconds plus a signed millisecond offset; at(0, -1) is one
// millisecond before the epoch.
system_clock::time_point at(std::int64_t seconds, std::int64_t milliseconds = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::milliseconds(milliseconds)));
}

// Seconds since the epoch for a UTC civil time: whole days times 86400 plus the time of day, so
// hour 23 and minute 55 add 82800 + 3300 = 86100 to the day's start.
std::int64_t utc(std::int64_t year, std::uint32_t month, std::uint32_t day, std::int64_t hour, std::int64_t minute,
                 std::int64_t second) {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

TEST(PlanExpiry, TenMinutesOnInWholeSeconds) {
  struct Case {
    std::string name;
    system_clock::time_point now;
    std::string stamp;
  };
  // The stamp is the whole second plus the lifetime: 59.999 seconds keeps 59, not 60, and any time
  // before the epoch stamps the epoch itself with no lifetime added.
  const std::vector<Case> cases = {
      {"across the new year", at(utc(2026, 12, 31, 23, 55, 0)), "2027-01-01T00:05:00.000Z"},
      {"milliseconds dropped, never rounded up", at(utc(2026, 3, 1, 8, 0, 59), 999), "2026-03-01T08:10:59.000Z"},
      {"into a leap day", at(utc(2028, 2, 28, 23, 59, 30)), "2028-02-29T00:09:30.000Z"},
      {"the epoch itself", at(0), "1970-01-01T00:10:00.000Z"},
      {"before the epoch: the epoch, without the lifetime", at(-1), "1970-01-01T00:00:00.000Z"},
      {"a fraction before the epoch", at(0, -1), "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_plan_expiry(c.now), c.stamp) << c.name;
}

TEST(PlanExpiry, LatestRepresentableClockStillFormats) {
  // At the largest time point the expectations require the sum to be formatted, not clamped, and
  // parse_expiry to give the same second count back.
  const std::string stamp = compute_plan_expiry(system_clock::time_point::max());
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::time_point::max().time_since_epoch()).count();
  EXPECT_EQ(stamp, format_expiry_stamp(seconds + kPlanLifetimeSeconds));
  EXPECT_EQ(parse_expiry(stamp), seconds + kPlanLifetimeSeconds);
}

TEST(OperationId, MatchesTheReferenceDigest) {
  struct Case {
    std::string digest;
    std::int64_t seconds;
  };
  // The cases include repeated digests one second apart, an empty digest and a negative second;
  // all go to the script unchanged.
  const std::vector<Case> cases = {
      {"sha256:3333333333333333333333333333333333333333333333333333333333333333", 1767225600},
      {"sha256:3333333333333333333333333333333333333333333333333333333333333333", 1767225601},
      {"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
      {"", 42},
      {"sha256:0000000000000000000000000000000000000000000000000000000000000000", -5},
  };
  std::string input;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // One line per case: name, digest and seconds separated by spaces; the script answers one id
    // per line in the same order.
    input += "vexlor-setup-system " + c.digest + " " +
             std::to_string(c.seconds) + "\n";
    ids.push_back(operation_id_at("vexlor-setup-system", c.digest, c.seconds));
  }
  const testing::PythonAnswer answer = testing::run_python_check("operation_id_check.py", input);
  ASSERT_EQ(answer.exit_status, 0) << answer.output;
  std::string expected;
  for (const std::string& id : ids) expected += id + "\n";
  EXPECT_EQ(answer.output, expected);
}

TEST(OperationId, FormAndSecondGranularity) {
  const std::string digest = "sha256:3333333333333333333333333333333333333333333333333333333333333333";
  const std::string id = operation_id_at("vexlor-setup-system", digest, 1767225600);
  // 34 characters: the ten-character "operation_" prefix and 24 lowercase hex digits.
  ASSERT_EQ(id.size(), 34u);
  EXPECT_TRUE(id.starts_with("operation_"));
  EXPECT_EQ(id.substr(10).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(id, operation_id_at("vexlor-setup-system", digest, 1767225601));
  EXPECT_NE(id, operation_id_at("vexlor-setup-system", digest + "0", 1767225600));
  // A negative second yields the same id as zero.
  EXPECT_EQ(operation_id_at("vexlor-setup-system", digest, -1), operation_id_at("vexlor-setup-system", digest, 0));
}

TEST(OperationId, NewIdReadsTheClockForThisProvider) {
  const std::string digest = "sha256:3333333333333333333333333333333333333333333333333333333333333333";
  // Retried across a second boundary: the clock may tick between the reads.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // If the second changes between the two reads, the id's second is unknown, so the attempt is
    // retried, at most three times.
    const std::int64_t before = current_unix_seconds();
    const std::string id = new_operation_id(digest);
    if (current_unix_seconds() != before) continue;
    EXPECT_EQ(id, operation_id_at("vexlor-setup-system", digest, before));
    return;
  }
  FAIL() << "the clock kept ticking between reads";
}

}  // namespace
}  // namespace vss
