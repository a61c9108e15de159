// Runs the Python reference script beside the tests and returns its output
// split into lines; an empty optional when the script could not run or
// exited with a failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vss::testing {

[[nodiscard]] std::optional<std::vector<std::string>> run_python_reference(const std::string& arguments);

}  // namespace vss::testing
