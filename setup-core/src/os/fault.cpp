#include "setup_core/os/fault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "os/fault_point.hpp"

namespace vss::os {
namespace detail {

std::atomic<std::uint8_t> g_watched{0};
std::atomic<std::uint64_t> g_layer_calls{0};

namespace {

// A call as a trace keeps it: its group, and the top bit when it changes a name.
constexpr std::uint8_t kChangesName = 0x80;

// The trace in memory shared with forked children: the number of calls made
// so far, then one byte per call.
struct SharedTrace {
  std::atomic<std::uint64_t> length;
  std::uint8_t calls[kCallTraceCapacity];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the count is shared between processes");

std::mutex g_fault_mutex;
FaultPlan g_plan;
std::uint64_t g_matches = 0;
SharedTrace* g_trace = nullptr;

// REQUIRES: g_fault_mutex held.
void record_call(Call call, bool changes_name) {
  const std::uint64_t at = g_trace->length.fetch_add(1, std::memory_order_relaxed);
  if (at >= kCallTraceCapacity) return;
  g_trace->calls[at] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(call) | (changes_name ? kChangesName : 0));
}

// REQUIRES: g_fault_mutex held. Ends the trace, if one runs.
void release_trace() {
  g_watched.fetch_and(static_cast<std::uint8_t>(~kCallTraced), std::memory_order_relaxed);
  if (g_trace != nullptr) ::munmap(g_trace, sizeof(SharedTrace));
  g_trace = nullptr;
}

}  // namespace

int fault_point_slow(Call call, bool changes_name) {
  std::function<void()> hook;
  {
    std::lock_guard guard(g_fault_mutex);
    const std::uint8_t watched = g_watched.load(std::memory_order_relaxed);
    if ((watched & kCallTraced) != 0 && g_trace != nullptr) record_call(call, changes_name);
    if ((watched & kFaultArmed) == 0) return 0;
    if (g_plan.call != Call::any && g_plan.call != call) return 0;
    if (++g_matches < g_plan.nth) return 0;
    g_watched.fetch_and(static_cast<std::uint8_t>(~kFaultArmed), std::memory_order_relaxed);
    if (g_plan.action == FaultAction::exit_process) _exit(g_plan.exit_status);
    if (g_plan.action != FaultAction::run_hook) return g_plan.error;
    hook = std::move(g_plan.hook);
  }
  // Outside the lock: the hook may itself go through the layer.
  if (hook) hook();
  return 0;
}

}  // namespace detail

void arm_fault(const FaultPlan& plan) {
  std::lock_guard guard(detail::g_fault_mutex);
  detail::g_plan = plan;
  detail::g_matches = 0;
  detail::g_watched.fetch_or(detail::kFaultArmed, std::memory_order_relaxed);
}

void disarm_fault() {
  std::lock_guard guard(detail::g_fault_mutex);
  detail::g_watched.fetch_and(static_cast<std::uint8_t>(~detail::kFaultArmed), std::memory_order_relaxed);
}

bool fault_pending() {
  return (detail::g_watched.load(std::memory_order_relaxed) & detail::kFaultArmed) != 0;
}

std::uint64_t layer_call_count() { return detail::g_layer_calls.load(std::memory_order_relaxed); }

bool start_call_trace() {
  std::lock_guard guard(detail::g_fault_mutex);
  detail::release_trace();
  // Anonymous shared memory reads as zeros and takes pages only as calls
  // fill them.
  void* memory = ::mmap(nullptr, sizeof(detail::SharedTrace), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return false;
  detail::g_trace = static_cast<detail::SharedTrace*>(memory);
  detail::g_watched.fetch_or(detail::kCallTraced, std::memory_order_relaxed);
  return true;
}

std::vector<TracedCall> stop_call_trace() {
  std::lock_guard guard(detail::g_fault_mutex);
  std::vector<TracedCall> calls;
  if (detail::g_trace != nullptr) {
    const std::uint64_t length = detail::g_trace->length.load(std::memory_order_acquire);
    calls.reserve(length);
    for (std::uint64_t i = 0; i < length; ++i) {
      if (i >= kCallTraceCapacity) {
        calls.push_back({Call::any, true});
        continue;
      }
      const std::uint8_t kept = detail::g_trace->calls[i];
      calls.push_back({static_cast<Call>(kept & ~detail::kChangesName), (kept & detail::kChangesName) != 0});
    }
  }
  detail::release_trace();
  return calls;
}

}  // namespace vss::os
