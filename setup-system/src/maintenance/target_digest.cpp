#include "maintenance/target_digest.hpp"

#include <utility>

#include "cli/output.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "setup_core/fs/path_text.hpp"

namespace vss::maintenance {

ProviderResult<ReportMeasure> measure_report_digest(const ManagedTarget& managed,
                                                    const std::vector<std::string>& roots) {
  return measure_for_report(managed, roots, preserved_entry_names(provider_descriptor()));
}

void print_entries_in_the_way(const std::string& target, const std::vector<PathDifference>& in_the_way,
                              std::string_view label, std::string_view indent) {
  for (const PathDifference& difference : in_the_way) {
    const std::string path = join_path(target, difference.path);
    cli::write_stdout(std::string(label) + lossy_utf8(path) + " " + how_it_differs(difference) + "\n");
    cli::write_stdout(std::string(indent) + "move it aside with:  " + set_aside_line(path) + "\n");
  }
}

}  // namespace vss::maintenance
