// A maintenance command as a person types it again.
#pragma once

#include <optional>
#include <string>

#include "setup_system/maintenance/maintenance_command.hpp"

namespace vss::maintenance {

// The command line of a command that changes a target, each value as one
// shell word: "vexlor-setup-system remove --target /srv/proj". None for a
// command that only reads or acts on a prefix.
[[nodiscard]] std::optional<std::string> typed_command_line(const MaintenanceCommand& command);

}  // namespace vss::maintenance
