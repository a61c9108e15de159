// What the reports measure of a target: its digest over the recorded paths
// and the entries that stand in the way of reading some of them. A report
// names such an entry rather than failing on it; nothing here opens a FIFO
// or a device.
#pragma once

#include <string>
#include <vector>

#include "harness_runtime/config/managed_target.hpp"
#include "setup_core/error.hpp"
#include "setup_core/fs/path_difference.hpp"

namespace vss {

struct ReportMeasure {
  // The target digest over the roots no entry stands in the way of: with
  // any entry in the way it differs from the recorded one, as drift.
  std::string digest;
  // Each entry in the way once, by its path relative to the target, in the
  // order of the roots: a FIFO, socket or device at a root, or anything but
  // a folder where a folder on a root's way should be.
  std::vector<PathDifference> in_the_way;
  // A FIFO, socket or device below a root that is a folder, by its path
  // relative to the target: the walk leaves that root out, and the line that
  // keeps the entry moves it out of the owned names, not beside itself.
  std::vector<PathDifference> inside_owned;
};

[[nodiscard]] ProviderResult<ReportMeasure> measure_for_report(const ManagedTarget& managed,
                                                               const std::vector<std::string>& roots,
                                                               const std::vector<std::string>& excluded);

}  // namespace vss
