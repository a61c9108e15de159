// Reading the bundle file that a caller names: once, without blocking, and
// never more than one byte beyond what the caller claimed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "setup_core/os/result.hpp"

namespace vss::bundle {

// The bundle file as read: its bytes when its measured length does not
// exceed the claim, otherwise only that length (a larger file is refused by
// size and is never read whole).
struct BundleFileRead {
  std::shared_ptr<std::string> bytes;
  std::uint64_t length = 0;
  std::string digest;  // content digest of every byte in `bytes`, taken while reading
};

// Opens the named file without blocking (a FIFO or a device is refused with
// EINVAL, a directory with EISDIR, not waited on) and reads it with
// read_measured_bundle. Links are followed: the caller names its own file.
[[nodiscard]] os::OsResult<BundleFileRead> read_bundle_file(const std::string& path, std::uint64_t claimed_size);

// Reads an open regular file that fstat measured at measured_length, up to
// the claimed size plus one byte. A file that grew or shrank after it was
// measured reads as what was really there, up to that bound.
[[nodiscard]] os::OsResult<BundleFileRead> read_measured_bundle(int fd, std::uint64_t measured_length,
                                                                std::uint64_t claimed_size);

}  // namespace vss::bundle
