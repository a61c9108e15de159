// How densely the crash and fault loops sample their points. A test run
// takes the fixed sample each loop names; scripts/crash-loop sets
// VSS_CRASH_STRIDE=1 and takes every point (minutes to hours under the
// sanitizers), or shares them between processes (VSS_CRASH_FIRST).
#pragma once

#include <cstdint>
#include <cstdlib>

namespace vss::testing {

// The stride a loop advances by: VSS_CRASH_STRIDE when it is set to a
// positive number, else the loop's own sample stride.
inline std::uint64_t crash_stride(std::uint64_t sample_stride) {
  const char* text = std::getenv("VSS_CRASH_STRIDE");
  const long long value = text != nullptr ? std::atoll(text) : 0;
  if (value > 0) return static_cast<std::uint64_t>(value);
  return sample_stride > 0 ? sample_stride : 1;
}

// The first point a loop takes: VSS_CRASH_FIRST when it is set to a positive
// number, else 1. With VSS_CRASH_STRIDE=n, runs with VSS_CRASH_FIRST=1..n
// share every point of a loop between n processes.
inline std::uint64_t crash_first() {
  const char* text = std::getenv("VSS_CRASH_FIRST");
  const long long value = text != nullptr ? std::atoll(text) : 0;
  return value > 0 ? static_cast<std::uint64_t>(value) : 1;
}

}  // namespace vss::testing
