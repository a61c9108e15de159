#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vss::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vss-runtime-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Directories a test made read-only would stop the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out || ::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void make_dir(const std::string& path, unsigned mode) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot make " << path;
}

void make_link(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "cannot link " << path;
}

void make_fifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) ADD_FAILURE() << "cannot make fifo " << path;
}

int mode_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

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
