// Runs a Python 3 script of the repository as an independent checker: the
// script reads its input on standard input and answers on standard output.
#pragma once

#include <string>
#include <string_view>

namespace vss::testing {

struct PythonAnswer {
  int exit_status = -1;  // -1 when the script could not run or was killed
  std::string output;
};

// Runs `python3 <repository>/<script> <arguments> < input`. The arguments are
// passed to the shell as written.
[[nodiscard]] PythonAnswer run_python_script(std::string_view script, std::string_view arguments,
                                             std::string_view input);

}  // namespace vss::testing
