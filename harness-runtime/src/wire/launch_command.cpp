// launch: on success the process is the harness program and this never
// returns; what comes back is the refusal that says nothing was started.
#include "harness_runtime/software/launch.hpp"
#include "wire/protocol_commands.hpp"

namespace vss::wire {

ProviderResult<json::Value> run_launch(LaunchRequest request) {
  return std::unexpected(software::launch_installed_program(request));
}

}  // namespace vss::wire
