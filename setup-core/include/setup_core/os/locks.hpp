// Whole-file advisory locks (flock), never waited for.
#pragma once

#include "setup_core/os/result.hpp"

namespace vss::os {

// A lock held elsewhere fails at once with EWOULDBLOCK.
[[nodiscard]] OsStatus lock_exclusive_nonblocking(int fd);
[[nodiscard]] OsStatus lock_shared_nonblocking(int fd);
[[nodiscard]] OsStatus unlock(int fd);

}  // namespace vss::os
