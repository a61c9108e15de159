// launch: start the installed harness program in place of this process,
// after the whole chain from `bin` down to the executable's bytes was
// checked and found to be out of reach of other users. Nothing is written
// and no lock is taken.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/argv/protocol_request.hpp"
#include "setup_core/error.hpp"
#include "setup_core/os/process.hpp"

namespace vss::software {

// ".{}.manifest.json" of `command` in the prefix's `bin`, for messages.
[[nodiscard]] std::string launch_manifest_path(std::string_view prefix, std::string_view command);

// The manifest, the version file, the executable (read beneath the prefix,
// no link followed, bounded, stable) and its digest, the command's link or
// bytes, and who owns and may write each: success, or the refusal that ends
// the launch (provider_unavailable; its text says nothing was started).
// `command_path` is the prefix joined with "bin" and `command`.
[[nodiscard]] ProviderResult<void> verify_launch_chain(std::string_view prefix, std::string_view command,
                                                       const std::string& command_path);

// "VEXLOR_CONFIG_DIR" = the target text, then "DISABLE_UPDATES" = "1".
[[nodiscard]] os::EnvironmentOverrides launch_environment(std::string_view target);

struct HarnessCommand {
  std::string program;                 // the command path, also argv[0]
  std::vector<std::string> arguments;  // after argv[0], unchanged
  os::EnvironmentOverrides environment;
};

// Replaces the process; returns only the refusal "{} could not be started:
// {}" (the command path, the system error).
[[nodiscard]] ProviderError exec_harness_program(const HarnessCommand& command, std::string_view command_path);

// The whole command: returns only when nothing was started, with the refusal
// that says why.
[[nodiscard]] ProviderError launch_installed_program(const LaunchRequest& request);

}  // namespace vss::software
