#include "setup_core/os/unique_fd.hpp"

#include <unistd.h>

namespace vss::os {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports an error, so a
    // retry could close someone else's descriptor.
    (void)::close(fd_);
  }
  fd_ = fd;
}

}  // namespace vss::os
