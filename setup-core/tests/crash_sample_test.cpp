/*
 * Checks how crash-test points are chosen from a traced run of calls, with points counting calls
 * from 1. sampled_points takes every name change in a window at each end of the run plus a fixed
 * stride, and in every case of that test it also takes one past the last call, the state after the
 * run. crash_points and kill_points follow VSS_CRASH_STRIDE, VSS_CRASH_FIRST and VSS_CRASH_CHANGES
 * from the environment, set for each block through a scoped guard. calls_of filters a run by call
 * kind.
 */
#include "support/crash_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vss::testing {
namespace {

// A run of `count` calls that change nothing, but for those at `changing`
// (numbered from 1).
std::vector<os::TracedCall> run_of(std::uint64_t count, const std::vector<std::uint64_t>& changing) {
  std::vector<os::TracedCall> calls(count, os::TracedCall{os::Call::read, false});
  // Point n is the nth call, hence n - 1, so each entry must lie in 1..count.
  for (std::uint64_t n : changing) calls[n - 1] = {os::Call::rename, true};
  return calls;
}

// Sets an environment variable for the life of the object, then puts back
// what was there.
class ScopedVariable {
 public:
  // name_ keeps the pointer, not a copy, so the name must outlive the object; the old value is
  // copied before setenv or unsetenv replaces it.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Copying is refused so that only one destructor puts the old value back.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using Points = std::vector<std::uint64_t>;

TEST(CrashSample, TakesEveryNameChangeNearEitherEndAndTheStrideOverTheRest) {
  struct Case {
    const char* name;
    std::uint64_t count;
    Points changing;
    std::uint64_t stride;
    Points expected;
  };
  // The long run shows the windows to be 150 calls wide: 150 is taken and 151 not at the start,
  // and 1851, the 150th call from the end, is taken while 1850 is not; the stride adds 1, 501,
  // 1001, 1501 and 2001.
  const std::vector<Case> cases = {
      // A window near the start that a stride of 500 steps over; the change
      // in the middle is left to the stride.
      {"long run", 2000, {39, 40, 150, 151, 1000, 1850, 1851, 2000}, 500,
       {1, 39, 40, 150, 501, 1001, 1501, 1851, 2000, 2001}},
      // Shorter than both windows: every change is taken.
      {"short run", 250, {2, 101, 249}, 200, {1, 2, 101, 201, 249, 251}},
      {"no changes", 10, {}, 4, {1, 5, 9, 11}},
      {"stride of one", 4, {3}, 1, {1, 2, 3, 4, 5}},
      {"stride of zero taken as one", 3, {}, 0, {1, 2, 3, 4}},
      {"empty run", 0, {}, 7, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Points points = sampled_points(run_of(c.count, c.changing), c.stride);
    EXPECT_EQ(points, c.expected);
    EXPECT_TRUE(std::ranges::is_sorted(points));
  }
}

TEST(CrashSample, HoldsTheEvenSampleOfTheSameStride) {
  const std::vector<os::TracedCall> calls = run_of(5000, {7, 2500, 4990});
  for (std::uint64_t stride : {1u, 37u, 149u, 1000u}) {
    const Points points = sampled_points(calls, stride);
    // Whatever changes are added, every point 1 + k * stride up to one past the last call must
    // still be present.
    for (std::uint64_t n = 1; n <= calls.size() + 1; n += stride) {
      EXPECT_TRUE(std::ranges::binary_search(points, n)) << "stride " << stride << ", call " << n;
    }
  }
}

TEST(CrashSample, AStrideFromTheEnvironmentTakesEveryNthCallFromTheFirstPoint) {
  const std::vector<os::TracedCall> calls = run_of(10, {2});
  {
    ScopedVariable stride("VSS_CRASH_STRIDE", "3");
    ScopedVariable first("VSS_CRASH_FIRST", "2");
    // With a stride of 3 from point 2, crash points take 2, 5, 8 and 11 out of the 11 points.
    EXPECT_EQ(crash_points(calls, 100), (Points{2, 5, 8, 11}));
  }
  {
    ScopedVariable stride("VSS_CRASH_STRIDE", "1");
    ScopedVariable first("VSS_CRASH_FIRST", std::nullopt);
    EXPECT_EQ(crash_points(calls, 100), (Points{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  }
  // With no stride or a stride of "0", the sampled choice with the passed stride of 100 applies:
  // point 1, the change at 2, and 11.
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    ScopedVariable stride("VSS_CRASH_STRIDE", unset);
    EXPECT_EQ(crash_points(calls, 100), (Points{1, 2, 11}));
  }
}

TEST(CrashSample, KillPointsTakeEveryCallThatChangesTheDiskWhenAsked) {
  std::vector<os::TracedCall> calls = run_of(12, {3});
  calls[4] = {os::Call::write, false};
  calls[5] = {os::Call::ftruncate, false};
  calls[7] = {os::Call::fchmod, false};
  calls[8] = {os::Call::open, true};
  ScopedVariable first("VSS_CRASH_FIRST", std::nullopt);
  {
    ScopedVariable changes("VSS_CRASH_CHANGES", "1");
    ScopedVariable stride("VSS_CRASH_STRIDE", std::nullopt);
    // Taken are the rename at 3, the write, ftruncate and fchmod at 5, 6 and 8 although their
    // flags are false, the open at 9, then 10 and 13.
    EXPECT_EQ(kill_points(calls, 100), (Points{3, 5, 6, 8, 9, 10, 13}));
    // A run that ends on a change: the first past it is the state after it.
    EXPECT_EQ(kill_points(run_of(4, {2, 4}), 100), (Points{2, 4, 5}));
    EXPECT_EQ(kill_points(run_of(3, {}), 100), (Points{4}));
  }
  {
    ScopedVariable changes("VSS_CRASH_CHANGES", "1");
    ScopedVariable stride("VSS_CRASH_STRIDE", "3");
    ScopedVariable second("VSS_CRASH_FIRST", "2");
    // The first point and the stride then count among those seven points: the second of them is 5,
    // three further on is 9, and an eighth does not exist.
    EXPECT_EQ(kill_points(calls, 100), (Points{5, 9}));
  }
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    ScopedVariable changes("VSS_CRASH_CHANGES", unset);
    ScopedVariable stride("VSS_CRASH_STRIDE", std::nullopt);
    // With VSS_CRASH_CHANGES unset or "0", kill points are the same as crash points.
    EXPECT_EQ(kill_points(calls, 100), crash_points(calls, 100));
  }
}

TEST(CrashSample, CallsOfAGroupAreCountedAmongThemselves) {
  const std::vector<os::TracedCall> calls = {
      {os::Call::open, false}, {os::Call::rename, true}, {os::Call::open, true}, {os::Call::rename, true}};
  // calls_of keeps matching calls in their order and with their flags; a kind absent from the run
  // gives an empty list.
  EXPECT_EQ(calls_of(calls, os::Call::open), (std::vector<os::TracedCall>{{os::Call::open, false}, {os::Call::open, true}}));
  EXPECT_EQ(calls_of(calls, os::Call::rename).size(), 2u);
  EXPECT_EQ(calls_of(calls, os::Call::mkdir), std::vector<os::TracedCall>{});
}

}  // namespace
}  // namespace vss::testing
