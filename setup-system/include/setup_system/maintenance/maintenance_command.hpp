// The typed maintenance commands the command line builds. Every field is the
// text given on the command line: only presence and count were checked, never
// content; the maintenance executor judges paths, names and references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vss::maintenance {

struct ListCommand {};
struct StatusCommand { std::string target; };
struct InstallCommand { std::string target; std::string setup; };
struct HoldCommand { std::string target; std::optional<std::string> backup; std::optional<std::string> reason; };
struct ReleaseCommand { std::string target; std::optional<std::string> backup; };
struct SoftwareCommand { std::string prefix; };
struct RollbackCommand { std::string prefix; std::optional<std::string> to; };
struct ReinstallCommand { std::string target; };
struct SelectCommand { std::string target; std::string setup; };
struct BackupsCommand { std::string target; };
struct RestoreCommand { std::string target; std::optional<std::string> backup; };
struct AdoptCommand { std::string target; };
struct RemoveCommand { std::string target; };
struct DiffCommand { std::string target; };

// The variant index is the form's number: list 0, status 1, ... diff 13.
using MaintenanceCommand =
    std::variant<ListCommand, StatusCommand, InstallCommand, HoldCommand, ReleaseCommand, SoftwareCommand,
                 RollbackCommand, ReinstallCommand, SelectCommand, BackupsCommand, RestoreCommand, AdoptCommand,
                 RemoveCommand, DiffCommand>;

}  // namespace vss::maintenance
