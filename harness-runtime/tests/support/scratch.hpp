// Scratch directories and small file fixtures for the runtime's tests; each
// builder fails the current test on error.
#pragma once

#include <string>
#include <string_view>

namespace vss::testing {

// A fresh directory, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Creates missing parent directories first.
void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);
[[nodiscard]] std::string read_file(const std::string& path);
void make_dir(const std::string& path, unsigned mode = 0755);
void make_link(const std::string& target, const std::string& path);
void make_fifo(const std::string& path);
// st_mode & 07777 of path (links not followed); -1 when absent.
[[nodiscard]] int mode_of(const std::string& path);
// lstat succeeds.
[[nodiscard]] bool exists(const std::string& path);

struct PythonAnswer {
  int exit_status = -1;
  std::string output;
};

// Runs `python3 <harness-runtime/tests/script> args...` with input on
// standard input and collects standard output.
[[nodiscard]] PythonAnswer run_python(std::string_view script, std::string_view args, std::string_view input);

}  // namespace vss::testing
