/*
 * Runs the provider-info command and hands its output to a Python checker script, together with
 * the kit identity JSON from provider_descriptor; the test passes only when the script prints
 * exactly "ok".
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "provider_v3/info/provider_descriptor.hpp"
#include "run_program.hpp"

namespace vss {
namespace {

// Runs the checker script with the program's output on standard input.
std::string check_with_python(const std::string& program_output) {
  char kit_path[] = "/tmp/vss-kit-XXXXXX";
  char output_path[] = "/tmp/vss-info-XXXXXX";
  int kit_fd = ::mkstemp(kit_path);
  int output_fd = ::mkstemp(output_path);
  // The returned message is never "ok\n", so this failure also fails the test and is shown with
  // it.
  if (kit_fd < 0 || output_fd < 0) return "cannot create temporary files";
  ::close(kit_fd);
  ::close(output_fd);
  std::ofstream(kit_path, std::ios::binary) << provider_descriptor().kit_identity_json;
  std::ofstream(output_path, std::ios::binary) << program_output;
  // Redirecting stderr into the pipe puts the script's errors into the answer, where the failed
  // comparison shows them.
  std::string command = std::string("python3 '" VSS_SOURCE_DIR "/setup-system/tests/provider_info_check.py' '") +
                        kit_path + "' < '" + output_path + "' 2>&1";
  std::string answer;
  // If popen fails, the answer stays empty and the comparison fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1024];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.append(buffer, n);
    ::pclose(pipe);
  }
  ::unlink(kit_path);
  ::unlink(output_path);
  return answer;
}

TEST(ProviderInfoCommand, PrintsOneLineWithItsKeysAndDigests) {
  auto run = testing_support::run_program({"provider-info"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(check_with_python(run.out), "ok\n") << run.out;
}

}  // namespace
}  // namespace vss
