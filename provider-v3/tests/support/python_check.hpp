// Runs a Python 3 checker of this library's tests folder.
#pragma once

#include <string_view>

#include "support/python_script.hpp"

namespace vss::testing {

// The script is a file under provider-v3/tests/, named relative to it.
[[nodiscard]] PythonAnswer run_python_check(std::string_view script, std::string_view input);

}  // namespace vss::testing
