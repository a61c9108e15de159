#include "setup_core/os/fault.hpp"

#include <unistd.h>

#include <mutex>

#include "os/fault_point.hpp"

namespace vss::os {
namespace detail {

std::atomic<bool> g_fault_armed{false};
std::atomic<std::uint64_t> g_layer_calls{0};

namespace {
std::mutex g_fault_mutex;
FaultPlan g_plan;
std::uint64_t g_matches = 0;
}  // namespace

int fault_point_slow(Call call) {
  std::function<void()> hook;
  {
    std::lock_guard guard(g_fault_mutex);
    if (!g_fault_armed.load(std::memory_order_relaxed)) return 0;
    if (g_plan.call != Call::any && g_plan.call != call) return 0;
    if (++g_matches < g_plan.nth) return 0;
    g_fault_armed.store(false, std::memory_order_relaxed);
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
  detail::g_fault_armed.store(true, std::memory_order_relaxed);
}

void disarm_fault() {
  std::lock_guard guard(detail::g_fault_mutex);
  detail::g_fault_armed.store(false, std::memory_order_relaxed);
}

bool fault_pending() { return detail::g_fault_armed.load(std::memory_order_relaxed); }

std::uint64_t layer_call_count() { return detail::g_layer_calls.load(std::memory_order_relaxed); }

}  // namespace vss::os
