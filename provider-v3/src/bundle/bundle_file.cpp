#include "bundle/bundle_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/digest/sha256.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"

namespace vss::bundle {

os::OsResult<BundleFileRead> read_bundle_file(const std::string& path, std::uint64_t claimed_size) {
  // The layer's opens never follow a final link, so resolve links first.
  auto canonical = os::canonicalize(path);
  if (!canonical) return os::os_failure(canonical.error());
  auto fd = os::open_at(os::kWorkingDirectory, *canonical, O_RDONLY | O_NONBLOCK);
  if (!fd) return os::os_failure(fd.error());
  auto st = os::stat_fd(fd->get());
  if (!st) return os::os_failure(st.error());
  if (S_ISDIR(st->st_mode)) return os::os_failure(EISDIR);
  if (!S_ISREG(st->st_mode)) return os::os_failure(EINVAL);
  return read_measured_bundle(fd->get(), static_cast<std::uint64_t>(st->st_size), claimed_size);
}

os::OsResult<BundleFileRead> read_measured_bundle(int fd, std::uint64_t measured_length, std::uint64_t claimed_size) {
  BundleFileRead read;
  read.length = measured_length;
  if (measured_length > claimed_size) return read;

  // One buffer of the measured size plus one byte, filled in place: the one
  // byte proves a file that grew; no reallocation, no zero fill. Each piece
  // is hashed as it arrives, while it is still in the cache.
  constexpr std::size_t piece = std::size_t{1} << 20;
  auto bytes = std::make_shared<std::string>();
  Sha256 sha;
  int error = 0;
  bytes->resize_and_overwrite(static_cast<std::size_t>(measured_length) + 1, [&](char* data, std::size_t capacity) {
    os::advise_huge_pages(data, capacity);
    std::size_t filled = 0;
    while (filled < capacity) {
      auto got = os::read_some(fd, data + filled, std::min(piece, capacity - filled));
      if (!got) {
        error = got.error();
        return filled;
      }
      if (*got == 0) break;
      sha.update(data + filled, *got);
      filled += *got;
    }
    return filled;
  });
  if (error != 0) return os::os_failure(error);
  // A file that grew after it was measured: keep reading up to one byte past
  // the claim, so that the size check sees its real length or one byte too
  // many, and the digest covers every byte kept.
  while (bytes->size() > measured_length && bytes->size() <= claimed_size) {
    char chunk[65536];
    auto got = os::read_some(fd, chunk, sizeof chunk);
    if (!got) return os::os_failure(got.error());
    if (*got == 0) break;
    const std::size_t kept = std::min<std::uint64_t>(*got, claimed_size - bytes->size() + 1);
    sha.update(chunk, kept);
    bytes->append(chunk, kept);
  }
  read.length = bytes->size();
  read.bytes = std::move(bytes);
  read.digest = format_content_digest(sha.finish());
  return read;
}

}  // namespace vss::bundle
