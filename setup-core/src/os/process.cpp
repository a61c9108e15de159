#include "setup_core/os/process.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "os/fault_point.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::os {

pid_t process_id() { return ::getpid(); }

uid_t effective_user_id() { return ::geteuid(); }

OsResult<std::string> self_executable_path() { return read_link_at(kWorkingDirectory, "/proc/self/exe"); }

std::optional<std::string> environment_variable(const std::string& name) {
  // The program starts no threads that change the environment.
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

OsResult<std::string> random_bytes(std::size_t size) {
  if (int e = detail::fault_point(Call::random)) return os_failure(e);
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(bytes.data() + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

mode_t current_umask() {
  auto status = read_file_bounded(kWorkingDirectory, "/proc/self/status", 1 << 16);
  if (status) {
    const std::size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      mode_t mask = 0;
      std::size_t i = at + 8;
      while (i < status->size() && ((*status)[i] == '\t' || (*status)[i] == ' ')) ++i;
      bool any = false;
      while (i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7') {
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>((*status)[i] - '0'));
        ++i;
        any = true;
      }
      if (any) return mask & 0777;
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace vss::os
