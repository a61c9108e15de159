/*
 * Runs the reference script with empty standard input and splits what it prints on newlines; any
 * nonzero exit status gives an empty optional.
 */
#include "support/python_reference.hpp"

#include "support/python_script.hpp"

namespace vss::testing {

std::optional<std::vector<std::string>> run_python_reference(const std::string& arguments) {
  const PythonAnswer answer = run_python_script("setup-core/tests/reference.py", arguments, "");
  if (answer.exit_status != 0) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A trailing newline ends the last line without adding an empty one: "a\nb\n" gives {"a", "b"},
  // while "a\n\nb" keeps the empty middle line.
  while (start < answer.output.size()) {
    std::size_t end = answer.output.find('\n', start);
    if (end == std::string::npos) end = answer.output.size();
    lines.push_back(answer.output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace vss::testing
