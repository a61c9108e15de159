// Scratch directories and file fixtures come from the shared test support;
// this adds the runner of the runtime's own Python checks.
#pragma once

#include <string>
#include <string_view>

#include "support/python_script.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

// Runs `python3 <harness-runtime/tests/script> args...` with input on
// standard input and collects standard output.
[[nodiscard]] PythonAnswer run_python(std::string_view script, std::string_view args, std::string_view input);

}  // namespace vss::testing
