// Scratch directories and small file fixtures for the tests of every
// library; each builder fails the current test on error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vss::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() joined with a relative name.
  [[nodiscard]] std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Creates missing parent directories first.
void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);
[[nodiscard]] std::string read_file(const std::string& path);
// Creates missing parent directories first; an existing directory is fine.
void make_dir(const std::string& path, unsigned mode = 0755);
void make_link(const std::string& target, const std::string& path);
void make_fifo(const std::string& path);
// st_mode & 07777 of path (links not followed); -1 when absent.
[[nodiscard]] int mode_of(const std::string& path);
[[nodiscard]] bool exists(const std::string& path);

// A chain of `depth` nested directories named "d" below parent (parent/d/d/...),
// far longer than any path the kernel takes. Built and removed with short
// paths only (one rename per level), so neither step needs a deep walk.
// While it lives, TempDirs are made in memory (/dev/shm, where it can be
// written), so that tests that sync after every write and repeat a run at
// every fault point stay fast.
class MemoryTempDir {
 public:
  MemoryTempDir();
  MemoryTempDir(const MemoryTempDir&) = delete;
  MemoryTempDir& operator=(const MemoryTempDir&) = delete;
  ~MemoryTempDir();

 private:
  std::optional<std::string> saved_;
};

class DeepDirectoryChain {
 public:
  DeepDirectoryChain(std::string parent, int depth);
  DeepDirectoryChain(const DeepDirectoryChain&) = delete;
  DeepDirectoryChain& operator=(const DeepDirectoryChain&) = delete;
  ~DeepDirectoryChain();

 private:
  std::string parent_;
  int depth_ = 0;
};

}  // namespace vss::testing
