/*
 * Scratch directories, file builders and deep directory chains for tests. TempDir makes a unique
 * directory under TMPDIR, or /tmp, and removes the whole tree when destroyed. MemoryTempDir points
 * TMPDIR at /dev/shm for its lifetime, so TempDirs made meanwhile live in memory.
 * DeepDirectoryChain builds and removes nesting deeper than any path reaches, using renames of
 * short paths only.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vss-test-XXXXXX";
  // mkdtemp replaces the X's in place, so on success pattern holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Restore search and write permission that a test may have taken away,
  // on every directory of the tree (links are not followed).
  (void)::chmod(path_.c_str(), 0700);
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) (void)::chmod(it->path().c_str(), 0700);
  }
  auto removed = os::remove_tree_at(os::kWorkingDirectory, path_);
  if (!removed) ADD_FAILURE() << "cannot remove " << path_ << ": " << std::strerror(removed.error());
}

MemoryTempDir::MemoryTempDir() {
  if (const char* old = std::getenv("TMPDIR")) saved_ = old;
  // /dev/shm is chosen only when it can be written and searched; otherwise TMPDIR stays as it was.
  if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
}

MemoryTempDir::~MemoryTempDir() {
  if (saved_) {
    ::setenv("TMPDIR", saved_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

void write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // The file is opened 0600 and given its mode by fchmod afterwards, so the umask cannot narrow
  // the final mode; an existing file is truncated and rewritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
  ASSERT_EQ(::fchmod(fd, mode), 0) << path;
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void make_dir(const std::string& path, unsigned mode) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  ASSERT_FALSE(error) << path << ": " << error.message();
  // chmod sets the exact mode after the umask has applied, and only on the last directory; parents
  // created on the way keep the default.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

void make_fifo(const std::string& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
}

int mode_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Permission, setuid, setgid and sticky bits only; the file type bits are dropped.
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

DeepDirectoryChain::DeepDirectoryChain(std::string parent, int depth) : parent_(std::move(parent)) {
  const std::string top = parent_ + "/d";
  const std::string spare = parent_ + "/spare";
  EXPECT_EQ(::mkdir(top.c_str(), 0755), 0) << top << ": " << std::strerror(errno);
  // Each pass makes spare, moves the whole chain into it as spare/d, and renames spare to d,
  // adding a level on top; for depth 3 the tree goes d, d/d, d/d/d. Only paths one or two names
  // below parent are ever used.
  for (depth_ = 1; depth_ < depth; ++depth_) {
    // The chain so far moves one level down into a fresh directory.
    if (::mkdir(spare.c_str(), 0755) != 0 || ::rename(top.c_str(), (spare + "/d").c_str()) != 0 ||
        ::rename(spare.c_str(), top.c_str()) != 0) {
      ADD_FAILURE() << "cannot deepen " << top << " at depth " << depth_ << ": " << std::strerror(errno);
      return;
    }
  }
}

DeepDirectoryChain::~DeepDirectoryChain() {
  const std::string top = parent_ + "/d";
  const std::string spare = parent_ + "/spare";
  // Reverses construction: top/d moves out to spare, the emptied top is removed, and spare becomes
  // top, one level per pass until only d remains.
  for (; depth_ > 1; --depth_) {
    // The chain below the top moves up one level, and the emptied top goes.
    if (::rename((top + "/d").c_str(), spare.c_str()) != 0 || ::rmdir(top.c_str()) != 0 ||
        ::rename(spare.c_str(), top.c_str()) != 0) {
      ADD_FAILURE() << "cannot shorten " << top << " at depth " << depth_ << ": " << std::strerror(errno);
      return;
    }
  }
  EXPECT_EQ(::rmdir(top.c_str()), 0) << top << ": " << std::strerror(errno);
}

}  // namespace vss::testing
