#include "support/python_reference.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace vss::testing {

std::optional<std::vector<std::string>> run_python_reference(const std::string& arguments) {
  const std::string command =
      std::string("python3 '") + VSS_SOURCE_DIR + "/setup-core/tests/reference.py' " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        lines.push_back(std::move(line));
        line.clear();
      } else {
        line += buffer[i];
      }
    }
  }
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace vss::testing
