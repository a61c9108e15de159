/*
 * Takes and drops whole-file flock locks on a descriptor, each through one helper that passes the
 * lock fault point and retries on EINTR.
 */
#include "setup_core/os/locks.hpp"

#include <sys/file.h>

#include <cerrno>

#include "os/fault_point.hpp"

namespace vss::os {
namespace {

OsStatus do_flock(int fd, int operation) {
  if (int e = detail::fault_point(Call::lock)) return os_failure(e);
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return {};
}

}  // namespace

OsStatus lock_exclusive_nonblocking(int fd) { return do_flock(fd, LOCK_EX | LOCK_NB); }
OsStatus lock_shared_nonblocking(int fd) { return do_flock(fd, LOCK_SH | LOCK_NB); }
OsStatus unlock(int fd) { return do_flock(fd, LOCK_UN); }

}  // namespace vss::os
