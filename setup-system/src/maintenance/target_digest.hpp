// What the maintenance reports measure of a target: the tree digest of the
// validated target over the given roots, the state directory and the
// preserved names left out, and the entries that stand in the way of some
// of them, each printed with the line that moves it aside.
#pragma once

#include <string>
#include <vector>

#include "harness_runtime/config/managed_target.hpp"
#include "harness_runtime/status/report_measure.hpp"
#include "setup_core/error.hpp"

namespace vss::maintenance {

[[nodiscard]] ProviderResult<ReportMeasure> measure_report_digest(const ManagedTarget& managed,
                                                                  const std::vector<std::string>& roots);

// For each entry in the way, two lines: "{label}{path} was replaced by a
// FIFO" and the line that moves it aside, the command ending the line; for
// each one inside an owned folder, "{label}{path} is a FIFO in a folder this
// provider owns" and the line that moves it out of the owned names. label is
// the report's column ("In way   ") and indent its width.
void print_entries_in_the_way(const std::string& target, const ReportMeasure& measure, std::string_view label,
                              std::string_view indent);

}  // namespace vss::maintenance
