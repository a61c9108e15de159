// The check every layer call passes first.
#pragma once

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <string_view>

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

// EINVAL when a path or name holds a zero byte, else 0. The kernel reads a
// path only up to its first zero byte, so such a text would reach another
// file than the one it spells; every layer call taking a path or a name
// refuses it here, before any system call or fault point.
inline int refuse_nul(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (text.find('\0') != std::string_view::npos) return EINVAL;
  }
  return 0;
}

}  // namespace vss::os::detail
