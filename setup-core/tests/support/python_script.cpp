/*
 * Writes the input bytes to a fresh temporary file, runs the script through the shell with that
 * file as standard input, and collects everything it prints with its exit status. The temporary
 * file is unlinked once the pipe is closed.
 */
#include "support/python_script.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vss::testing {

PythonAnswer run_python_script(std::string_view script, std::string_view arguments, std::string_view input) {
  const char* base = std::getenv("TMPDIR");
  std::string input_path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vss-python-XXXXXX";
  // mkstemp only reserves a unique name here; the descriptor is closed and the file is reopened by
  // the stream to write the input.
  const int fd = ::mkstemp(input_path.data());
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream file(input_path, std::ios::binary);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const std::string command = "python3 '" VSS_SOURCE_DIR "/" + std::string(script) + "' " + std::string(arguments) +
                              " < '" + input_path + "'";
  PythonAnswer answer;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A script killed by a signal reports -1, as do a failed pclose and a popen that never
    // started.
    answer.exit_status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(input_path.c_str());
  return answer;
}

}  // namespace vss::testing
