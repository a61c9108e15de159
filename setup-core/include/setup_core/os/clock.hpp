// Clocks and short waits.
#pragma once

#include <cstdint>

namespace vss::os {

// The system clock (UTC), whole seconds and milliseconds since the epoch.
[[nodiscard]] std::int64_t realtime_seconds();
[[nodiscard]] std::int64_t realtime_milliseconds();
// The system clock in nanoseconds since the epoch (negative before it).
[[nodiscard]] std::int64_t realtime_nanoseconds();
// The coarse system clock that file times are stamped from, in nanoseconds
// since the epoch (overridden with the system clock in tests). A file whose change time is earlier
// than a reading of it taken before its status was read gets a later change
// time from any change after that status.
[[nodiscard]] std::int64_t file_time_clock_nanoseconds();
// A clock that never goes back, for budgets; nanoseconds from an arbitrary start.
[[nodiscard]] std::int64_t monotonic_nanoseconds();
// Sleeps on the monotonic clock (interruptions resumed until the time is up).
void sleep_milliseconds(std::int64_t milliseconds);
// sched_yield.
void yield_processor();

}  // namespace vss::os

namespace vss {

// The system clock as whole seconds of UTC.
[[nodiscard]] std::int64_t current_unix_seconds();

}  // namespace vss
