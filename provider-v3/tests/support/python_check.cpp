/*
 * Forwards a checker script path, prefixed with provider-v3/tests/, and its input to
 * run_python_script.
 */
#include "support/python_check.hpp"

#include <string>

namespace vss::testing {

PythonAnswer run_python_check(std::string_view script, std::string_view input) {
  return run_python_script("provider-v3/tests/" + std::string(script), "", input);
}

}  // namespace vss::testing
