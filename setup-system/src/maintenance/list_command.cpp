// `list`: the setups of the catalog. The catalog handle is dropped as soon as
// it is read; the setups keep a built-in copy alive until the report is out,
// and it is removed when they go, on success and on failure alike.
#include <cstdio>

#include "setup_system/catalog/setup_catalog.hpp"
#include "setup_system/maintenance/list_report.hpp"
#include "maintenance/maintenance_commands.hpp"

namespace vss::maintenance {

ProviderResult<void> run_list(ListCommand) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  std::vector<catalog::CatalogSetup> setups;
  {
    auto located = catalog::locate_setup_catalog(descriptor);
    if (!located) return std::unexpected(std::move(located.error()));
    auto read = catalog::read_setup_catalog(*located);
    if (!read) return std::unexpected(std::move(read.error()));
    setups = std::move(*read);
  }
  const std::string report = format_list_report(descriptor, setups);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace vss::maintenance
