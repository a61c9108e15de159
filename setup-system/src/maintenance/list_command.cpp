// `list`: the setups of the catalog. The report is formatted while the setups
// are held and written after they are dropped, so a built-in copy is removed
// before the write, which ends the process if it fails.
#include "cli/output.hpp"
#include "setup_system/catalog/setup_catalog.hpp"
#include "setup_system/maintenance/list_report.hpp"
#include "maintenance/maintenance_commands.hpp"

namespace vss::maintenance {

ProviderResult<void> run_list(ListCommand) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  std::string report;
  {
    auto located = catalog::locate_setup_catalog(descriptor);
    if (!located) return std::unexpected(std::move(located.error()));
    auto setups = catalog::read_setup_catalog(*located);
    if (!setups) return std::unexpected(std::move(setups.error()));
    report = format_list_report(descriptor, *setups);
  }
  cli::write_stdout(report);
  return {};
}

}  // namespace vss::maintenance
