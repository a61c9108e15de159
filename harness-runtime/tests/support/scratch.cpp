/*
 * Resolves a script name under harness-runtime/tests/ and passes its arguments and input to the
 * shared Python runner.
 */
#include "support/scratch.hpp"

#include <string>

namespace vss::testing {

PythonAnswer run_python(std::string_view script, std::string_view args, std::string_view input) {
  return run_python_script("harness-runtime/tests/" + std::string(script), args, input);
}

}  // namespace vss::testing
