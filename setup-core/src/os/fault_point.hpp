// The check every layer call passes first.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "setup_core/os/fault.hpp"

namespace vss::os::detail {

// What makes a layer call take the slow path: an armed fault, a call trace.
inline constexpr std::uint8_t kFaultArmed = 1;
inline constexpr std::uint8_t kCallTraced = 2;

extern std::atomic<std::uint8_t> g_watched;
extern std::atomic<std::uint64_t> g_layer_calls;

int fault_point_slow(Call call, bool changes_name);

// Whether a call of this group changes a name, as a trace records it. An
// open changes one only when it may create (see open_changes_name).
constexpr bool call_changes_name(Call call) {
  switch (call) {
    case Call::mkdir:
    case Call::unlink:
    case Call::rename:
    case Call::symlink:
    case Call::fsync:
      return true;
    default:
      return false;
  }
}

// An open with these flags may create a name. O_TMPFILE holds O_DIRECTORY's
// bit, so a plain directory open must not pass for one.
constexpr bool open_changes_name(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// 0 to go ahead, else the errno the armed fault asks this call to fail with.
inline int fault_point(Call call, bool changes_name) {
  g_layer_calls.fetch_add(1, std::memory_order_relaxed);
  if (g_watched.load(std::memory_order_relaxed) == 0) return 0;
  return fault_point_slow(call, changes_name);
}

inline int fault_point(Call call) { return fault_point(call, call_changes_name(call)); }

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
