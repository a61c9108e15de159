// The running process: its id, its executable, its environment, randomness.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup_core/os/result.hpp"

namespace vss::os {

[[nodiscard]] pid_t process_id();
[[nodiscard]] uid_t effective_user_id();
// The target of /proc/self/exe.
[[nodiscard]] OsResult<std::string> self_executable_path();
// The variable's value, or nullopt when it is unset (an empty value is set)
// or the name holds a zero byte.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);
// size bytes from getrandom (blocking only until the pool is first seeded).
[[nodiscard]] OsResult<std::string> random_bytes(std::size_t size);

using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// Replaces the process image by `program` (execvp: a path holding '/' is
// used as given) with `arguments` as its argv (argv[0] included) and the
// process's environment with `overrides` set on top, in their order.
// SIGPIPE is back at its default disposition in the new image. Returns only
// on failure, with the errno; the process's own environment and signal
// dispositions are then as they were.
// A text holding a zero byte fails with EINVAL before anything is changed.
[[nodiscard]] int replace_process(const std::string& program, const std::vector<std::string>& arguments,
                                  const EnvironmentOverrides& overrides);

}  // namespace vss::os

namespace vss::os {

// The process's file-creation mask, read without changing it (from
// /proc/self/status; where that is unavailable, set and restored at once).
[[nodiscard]] mode_t current_umask();

}  // namespace vss::os
