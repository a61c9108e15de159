// Runs a maintenance command in a child, optionally ended at the nth OS call
// of a kind: the crash tests of the maintenance roads kill it there and look
// at what the next run makes of the disk.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "setup_core/os/fault.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/child_exit.hpp"

namespace vss::testing_support {

// kFaultExit when the fault ended the child, kCompleted when the command
// finished first, 1 when it was refused; its report lines are dropped.
inline int run_maintenance_in_child(const maintenance::MaintenanceCommand& command,
                                    std::optional<std::uint64_t> nth, os::Call call = os::Call::any) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (nth) {
      os::arm_fault(
          os::FaultPlan{.call = call, .nth = *nth, .action = os::FaultAction::exit_process, .exit_status = kFaultExit});
    }
    const auto done = maintenance::execute_maintenance_command(command);
    _exit(done ? kCompleted : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vss::testing_support
