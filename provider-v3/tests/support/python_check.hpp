// Runs a Python 3 script as an independent checker: the script reads its
// input on standard input and answers on standard output.
#pragma once

#include <string>
#include <string_view>

namespace vss::testing {

struct PythonAnswer {
  int exit_status = -1;
  std::string output;
};

// Writes input to a temporary file, runs `python3 script < file`, and
// collects standard output. The script is a file under this library's
// tests/ folder, named relative to it.
PythonAnswer run_python_check(std::string_view script, std::string_view input);

}  // namespace vss::testing
