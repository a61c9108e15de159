// The check every layer call passes first.
#pragma once

#include <atomic>

#include "setup_core/os/fault.hpp"

namespace vss::os::detail {

extern std::atomic<bool> g_fault_armed;
extern std::atomic<std::uint64_t> g_layer_calls;

int fault_point_slow(Call call);

// 0 to go ahead, else the errno the armed fault asks this call to fail with.
inline int fault_point(Call call) {
  g_layer_calls.fetch_add(1, std::memory_order_relaxed);
  if (!g_fault_armed.load(std::memory_order_relaxed)) return 0;
  return fault_point_slow(call);
}

}  // namespace vss::os::detail
