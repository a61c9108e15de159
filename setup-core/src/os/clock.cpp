/*
 * Wraps the POSIX clocks and lets a process-wide override freeze wall-clock time. While the
 * override is set, the millisecond, nanosecond, second and file-time readings all derive from the
 * stored instant. Monotonic readings and sleeps always use the real monotonic clock.
 */
#include "setup_core/os/clock.hpp"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "setup_core/os/fault.hpp"

namespace vss::os {
namespace {

std::atomic<bool> g_clock_overridden{false};
std::atomic<std::int64_t> g_clock_override_ms{0};

struct timespec read_clock(clockid_t id) {
  struct timespec now{};
  // clock_gettime cannot fail for these clocks with a valid buffer.
  (void)::clock_gettime(id, &now);
  return now;
}

}  // namespace

void override_realtime_clock(std::optional<std::int64_t> unix_milliseconds) {
  // The instant is stored before the flag is raised, and nullopt only lowers the flag, leaving the
  // old instant in place.
  if (unix_milliseconds) g_clock_override_ms.store(*unix_milliseconds);
  g_clock_overridden.store(unix_milliseconds.has_value());
}

std::int64_t realtime_milliseconds() {
  if (g_clock_overridden.load(std::memory_order_relaxed)) return g_clock_override_ms.load();
  const struct timespec now = read_clock(CLOCK_REALTIME);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t realtime_nanoseconds() {
  // An overridden instant has millisecond resolution, so its nanosecond reading always ends in six
  // zeros.
  if (g_clock_overridden.load(std::memory_order_relaxed)) return g_clock_override_ms.load() * 1'000'000;
  const struct timespec now = read_clock(CLOCK_REALTIME);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t realtime_seconds() {
  const std::int64_t ms = realtime_milliseconds();
  // Floor division, so an instant before the epoch still rounds down.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t file_time_clock_nanoseconds() {
  if (g_clock_overridden.load(std::memory_order_relaxed)) return g_clock_override_ms.load() * 1'000'000;
  // The coarse clock is cheaper to read but only as precise as the kernel tick.
  const struct timespec now = read_clock(CLOCK_REALTIME_COARSE);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t monotonic_nanoseconds() {
  const struct timespec now = read_clock(CLOCK_MONOTONIC);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleep_milliseconds(std::int64_t milliseconds) {
  if (milliseconds <= 0) return;
  // Sleeping to an absolute monotonic deadline means a retry after a signal waits only for the
  // remaining time, and wall-clock changes do not affect the wait.
  struct timespec deadline = read_clock(CLOCK_MONOTONIC);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>((milliseconds % 1000) * 1'000'000);
  // Example: 2500 ms from a reading with tv_nsec 800000000 gives tv_nsec 1300000000, normalised to
  // one more second and 300000000.
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  // clock_nanosleep returns its error number instead of setting errno; only EINTR repeats the
  // wait, and any other result ends it.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void yield_processor() { (void)::sched_yield(); }

}  // namespace vss::os

namespace vss {

std::int64_t current_unix_seconds() { return os::realtime_seconds(); }

}  // namespace vss
