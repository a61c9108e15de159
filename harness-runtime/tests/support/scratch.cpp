#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vss::testing {

PythonAnswer run_python(std::string_view script, std::string_view args, std::string_view input) {
  char input_path[] = "/tmp/vss-runtime-python-XXXXXX";
  const int fd = ::mkstemp(input_path);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream file(input_path, std::ios::binary);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const std::string command = "python3 '" VSS_SOURCE_DIR "/harness-runtime/tests/" + std::string(script) + "' " +
                              std::string(args) + " < '" + input_path + "'";
  PythonAnswer answer;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.output.append(buffer, n);
    const int status = ::pclose(pipe);
    answer.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(input_path);
  return answer;
}

}  // namespace vss::testing
