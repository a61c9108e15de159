// How densely the crash and fault loops sample their points. A test run
// takes a fixed sample: every call that changes a name near either end of a
// clean run, and the loop's own stride over the rest (crash_points);
// scripts/crash-loop sets VSS_CRASH_STRIDE=1 and takes every point (minutes
// to hours under the sanitizers), or shares them between processes
// (VSS_CRASH_FIRST).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <vector>

#include "setup_core/os/fault.hpp"

namespace vss::testing {

// The value of a loop's environment variable when it is set to a positive
// number, else 0.
inline std::uint64_t crash_setting(const char* name) {
  const char* text = std::getenv(name);
  const long long value = text != nullptr ? std::atoll(text) : 0;
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// The stride a loop advances by: VSS_CRASH_STRIDE when it is set to a
// positive number, else the loop's own sample stride.
inline std::uint64_t crash_stride(std::uint64_t sample_stride) {
  if (const std::uint64_t value = crash_setting("VSS_CRASH_STRIDE")) return value;
  return sample_stride > 0 ? sample_stride : 1;
}

// The first point a loop takes: VSS_CRASH_FIRST when it is set to a positive
// number, else 1. With VSS_CRASH_STRIDE=n, runs with VSS_CRASH_FIRST=1..n
// share every point of a loop between n processes.
inline std::uint64_t crash_first() { return std::max<std::uint64_t>(1, crash_setting("VSS_CRASH_FIRST")); }

// The calls at each end of a run where the sample takes every call that
// changes a name: a fault in the setting up or the finishing of a change
// often lives in a window of a few dozen calls, which a stride of hundreds
// steps over.
inline constexpr std::uint64_t kDenseCalls = 150;

// The sample of a run of calls.size() calls, as call numbers from 1: every
// stride-th call from the first, every call that changes a name among the
// first and the last kDenseCalls, and the call after the last, where the run
// ends untouched. It holds the even sample of the same stride whole.
inline std::vector<std::uint64_t> sampled_points(std::span<const os::TracedCall> calls,
                                                 std::uint64_t sample_stride) {
  const std::uint64_t stride = std::max<std::uint64_t>(1, sample_stride);
  const std::uint64_t count = calls.size();
  std::vector<std::uint64_t> points;
  for (std::uint64_t n = 1; n <= count; ++n) {
    const bool at_an_end = n <= kDenseCalls || n + kDenseCalls > count;
    if ((n - 1) % stride == 0 || (at_an_end && calls[n - 1].changes_name)) points.push_back(n);
  }
  points.push_back(count + 1);
  return points;
}

// The points a crash loop takes, as call numbers from 1, given the calls of
// a clean run (all of them, or those of the one group the loop aims at) and
// the loop's own stride: with VSS_CRASH_STRIDE set, every VSS_CRASH_STRIDE-th
// call from VSS_CRASH_FIRST up to the first past the run's last call;
// otherwise the sample above. A loop ends the run at each point in turn; at
// the last one the run is expected to finish.
inline std::vector<std::uint64_t> crash_points(std::span<const os::TracedCall> calls,
                                               std::uint64_t sample_stride) {
  if (crash_setting("VSS_CRASH_STRIDE") == 0) return sampled_points(calls, sample_stride);
  const std::uint64_t stride = crash_stride(sample_stride);
  std::vector<std::uint64_t> points;
  for (std::uint64_t n = crash_first();; n += stride) {
    points.push_back(n);
    if (n > calls.size()) return points;
  }
}

// The call changes what is on disk: it changes a name (see TracedCall), or
// writes, truncates or changes the mode of an open file.
inline bool changes_disk(const os::TracedCall& call) {
  return call.changes_name || call.call == os::Call::write || call.call == os::Call::ftruncate ||
         call.call == os::Call::fchmod;
}

// The points a loop that kills the run takes. A killed run leaves nothing but
// what it changed on disk, so a kill at a call that changes nothing leaves
// the disk a kill at the next call that changes it leaves. With
// VSS_CRASH_CHANGES set to a positive number, the loop takes every call that
// changes the disk, the call after the last of them and the first past the
// run: every state a kill can leave, at a fraction of the calls. With
// VSS_CRASH_STRIDE=n beside it, every n-th of those from VSS_CRASH_FIRST, to
// share them between processes. Otherwise crash_points.
inline std::vector<std::uint64_t> kill_points(std::span<const os::TracedCall> calls, std::uint64_t sample_stride) {
  if (crash_setting("VSS_CRASH_CHANGES") == 0) return crash_points(calls, sample_stride);
  std::vector<std::uint64_t> states;
  for (std::uint64_t n = 1; n <= calls.size(); ++n) {
    if (changes_disk(calls[n - 1])) states.push_back(n);
  }
  if (!states.empty() && states.back() < calls.size()) states.push_back(states.back() + 1);
  states.push_back(calls.size() + 1);
  std::vector<std::uint64_t> points;
  for (std::uint64_t i = crash_first() - 1; i < states.size(); i += crash_stride(1)) points.push_back(states[i]);
  return points;
}

// True when a loop takes its full set of points rather than the sample: it
// runs for hours and says how far it got.
inline bool full_loop() { return crash_setting("VSS_CRASH_STRIDE") > 0 || crash_setting("VSS_CRASH_CHANGES") > 0; }

// The calls of one group, in their order: what a loop aiming at the n-th
// call of that group counts.
inline std::vector<os::TracedCall> calls_of(std::span<const os::TracedCall> calls, os::Call group) {
  std::vector<os::TracedCall> kept;
  std::ranges::copy_if(calls, std::back_inserter(kept), [&](const os::TracedCall& call) { return call.call == group; });
  return kept;
}

// A trace of the layer calls made while it lives, by this process and the
// children it forks meanwhile; stop() answers them.
class CallTrace {
 public:
  CallTrace() {
    if (!os::start_call_trace()) ADD_FAILURE() << "no memory for a call trace";
  }
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;
  ~CallTrace() { (void)os::stop_call_trace(); }

  [[nodiscard]] std::vector<os::TracedCall> stop() { return os::stop_call_trace(); }
};

}  // namespace vss::testing
