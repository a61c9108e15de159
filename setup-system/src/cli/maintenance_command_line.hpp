// Reading a maintenance command line into a MaintenanceCommand. Only the
// presence and count of values are checked here, never their content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_system/maintenance/maintenance_command.hpp"

namespace vss::cli {

// Whether the word names a maintenance command (status excepted: the
// presence of "--json" decides which surface it belongs to).
[[nodiscard]] bool is_maintenance_word(std::string_view word);

// REQUIRES: !arguments.empty(); arguments[0] is a maintenance word or "status".
// A failure is a usage error: nothing has run.
[[nodiscard]] ProviderResult<maintenance::MaintenanceCommand> read_maintenance_command_line(
    std::vector<std::string> arguments);

}  // namespace vss::cli
