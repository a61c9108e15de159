// Waits for the files a test wrote to count as settled for a stamp memo.
#pragma once

#include <cstdint>

#include "setup_core/os/clock.hpp"

namespace vss::testing {

// Waits until the file-time clock has passed now by more than a fine
// timestamp step: every file changed before the call then counts as
// settled, and a change after it carries a later change time.
inline void let_file_times_settle() {
  const std::int64_t until = os::file_time_clock_nanoseconds() + 20'000'000;
  while (os::file_time_clock_nanoseconds() <= until) os::sleep_milliseconds(2);
}

}  // namespace vss::testing
