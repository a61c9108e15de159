// Whole-file reads of the records and members kept in a target's state
// directory and backup pool. Every read is opened without following a link
// and without blocking, must find a regular file, and stops at a bound.
#pragma once

#include <cstddef>
#include <string>

#include "setup_core/os/files.hpp"

namespace vss {

// Bounds of the files read whole. A record past its bound is refused rather
// than read into memory: none of these grows near it in honest use.
inline constexpr std::size_t kSlotRecordMaxBytes = std::size_t{256} << 20;
inline constexpr std::size_t kHoldReasonMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kJournalMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kWrittenFieldsMaxBytes = std::size_t{64} << 20;
inline constexpr std::size_t kNativeMemberMaxBytes = std::size_t{1} << 30;

// Reads path (absolute, built on the canonical target) whole: a link at any
// component (the state directory, the pool, a slot, the file) fails with
// ELOOP, anything but a regular file with EISDIR or EINVAL, a file above
// max_bytes with EFBIG.
[[nodiscard]] inline os::OsResult<std::string> read_whole_file(const std::string& path, std::size_t max_bytes) {
  return os::read_file_without_links(path, max_bytes);
}

}  // namespace vss
