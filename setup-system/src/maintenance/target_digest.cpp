/*
 * Measures a managed target for the maintenance reports and prints what stands in its way.
 * measure_report_digest hands the caller's roots to measure_for_report together with the
 * provider's preserved entry names. print_entries_in_the_way reads the two lists that measure
 * fills, in_the_way then inside_owned, and writes two lines per entry: what it is, then the shell
 * line that moves it.
 */
#include "maintenance/target_digest.hpp"

#include <utility>

#include "cli/output.hpp"
#include "harness_runtime/config/capture.hpp"
#include "harness_runtime/config/target_file.hpp"
#include "setup_core/fs/path_text.hpp"

namespace vss::maintenance {

ProviderResult<ReportMeasure> measure_report_digest(const ManagedTarget& managed,
                                                    const std::vector<std::string>& roots) {
  return measure_for_report(managed, roots, preserved_entry_names(provider_descriptor()));
}

// The label opens each entry's first line and the indent its command line; status passes "In way
// " and nine spaces, so both columns line up.
void print_entries_in_the_way(const std::string& target, const ReportMeasure& measure, std::string_view label,
                              std::string_view indent) {
  for (const PathDifference& difference : measure.in_the_way) {
    const std::string path = join_path(target, difference.path);
    cli::write_stdout(std::string(label) + lossy_utf8(path) + " " + how_it_differs(difference) + "\n");
    cli::write_stdout(std::string(indent) + "move it aside with:  " +
                      move_out_of_owned_names_line(target, {difference.path}) + "\n");
  }
  // These entries are described by their special kind rather than by how they differ.
  for (const PathDifference& difference : measure.inside_owned) {
    const std::string path = join_path(target, difference.path);
    cli::write_stdout(std::string(label) + lossy_utf8(path) + " is " + std::string(difference.special) +
                      " in a folder this provider owns\n");
    cli::write_stdout(std::string(indent) + "move it out with:  " +
                      move_out_of_owned_names_line(target, {difference.path}) + "\n");
  }
}

}  // namespace vss::maintenance
