/*
 * Checks a file against an expected length and SHA-256, then serves reads of it that are checked
 * again block by block. verify_artifact opens the file, hashes it once while keeping a digest for
 * each block, and returns a VerifiedArtifact that holds the open descriptor, its stat and those
 * digests. Reads go through read_verified_block, which loads one block at a time, compares it with
 * its stored digest and caches it. Each read also checks a time budget, which restarts at
 * verification and on rewind. close_verified_artifact rechecks the file's type, size and
 * modification time before releasing everything.
 */
#include "setup_core/software/input/verified_artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"

namespace vss {
namespace {

constexpr std::string_view kDiffers = "software artifact differs from the compiled length or SHA-256";
constexpr std::string_view kNotStable = "software artifact is not a stable, bounded regular file";
constexpr std::string_view kNotBounded = "software artifact is not a bounded regular file";
constexpr std::string_view kBudgetExceeded = "software artifact read budget exceeded";
constexpr std::string_view kBlockChanged = "software artifact block changed after verification";

std::unexpected<RuntimeError> differs() {
  return runtime_error(RuntimeErrorKind::integrity_mismatch, std::string(kDiffers));
}
std::unexpected<RuntimeError> not_stable(int os_error) {
  return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, std::string(kNotStable), os_error);
}
std::unexpected<RuntimeError> not_stable(const IoError& cause) {
  return std::unexpected(
      RuntimeError(RuntimeErrorKind::state_unavailable, std::string(kNotStable), ErrorCause{cause.os_error, cause.text}));
}

// Exceeded only when strictly more than the budget has passed.
bool budget_exceeded(std::int64_t start) {
  return os::monotonic_nanoseconds() - start > kArtifactReadBudgetNanoseconds;
}

}  // namespace

// Loops until n bytes arrive; a read of zero bytes before that is reported as unexpected end of
// file, so a shrunken file cannot pass as full.
IoStatus read_exact_fd(int fd, char* buffer, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n) {
    auto got = os::read_some(fd, buffer + filled, n - filled);  // EINTR is repeated inside
    if (!got) return io_os_failure(got.error());
    if (*got == 0) return io_failure(IoErrorKind::unexpected_eof, std::string(kFailedToFillWholeBuffer));
    filled += *got;
  }
  return {};
}

Result<std::vector<Sha256Digest>> hash_artifact(int fd, const ArtifactExpectation& row) {
  std::string buffer(kArtifactBlockSize, '\0');
  Sha256 whole;
  std::vector<Sha256Digest> digests;
  // The row's length is not trusted for the reservation: a length past the
  // largest artifact would wrap the rounding or ask for terabytes up front.
  const std::uint64_t bounded = std::min(row.byte_length, kLargestArtifact);
  // Rounds up to whole blocks; for example, two blocks plus one byte reserves three digests.
  digests.reserve(static_cast<std::size_t>(bounded / kArtifactBlockSize + (bounded % kArtifactBlockSize != 0 ? 1 : 0)));
  const std::int64_t start = os::monotonic_nanoseconds();
  // Reads exactly byte_length bytes and checks the budget before each block; the last block may be
  // short.
  std::uint64_t remaining = row.byte_length;
  while (remaining > 0) {
    if (budget_exceeded(start)) return not_stable(IoError{IoErrorKind::timed_out, 0, std::string(kBudgetExceeded)});
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kArtifactBlockSize));
    if (auto read = read_exact_fd(fd, buffer.data(), size); !read) return not_stable(read.error());
    // The whole-file state stands at a block boundary here, so both digests
    // take one pass over the block.
    Sha256 block;
    Sha256::update_both(whole, block, buffer.data(), size);
    digests.push_back(block.finish());
    remaining -= size;
  }
  // One more byte proves the file ends where the plan says it does.
  char probe = 0;
  auto extra = os::read_some(fd, &probe, 1);
  if (!extra) return not_stable(extra.error());
  // Any byte past byte_length means the file grew after its length was checked.
  if (*extra != 0) return differs();
  const std::string computed = format_content_digest(whole.finish());
  // The comparison is on formatted text, so row.sha256 must be in the form format_content_digest
  // produces.
  if (computed != row.sha256) {
    return runtime_error(RuntimeErrorKind::integrity_mismatch,
                         "software artifact hashes to " + computed + "; the plan named " + std::string(row.sha256));
  }
  return digests;
}

Status recheck_artifact_file(const VerifiedArtifact& artifact) {
  auto now = os::stat_fd(artifact.descriptor.get());
  if (!now) return not_stable(now.error());
  // Linux always reports the modification time, so its absence needs no case.
  const struct stat& then = artifact.file_status;
  // The modification time is compared to the nanosecond; any change of type, size or time counts
  // as the file differing.
  if (S_ISREG(now->st_mode) && now->st_size == then.st_size && now->st_mtim.tv_sec == then.st_mtim.tv_sec &&
      now->st_mtim.tv_nsec == then.st_mtim.tv_nsec) {
    return {};
  }
  return differs();
}

Result<VerifiedArtifact> verify_artifact(const ArtifactExpectation& row, std::string_view path) {
  auto name = file_name(path);
  auto parent = parent_path(path);
  // A path without a name or a parent is refused as differing.
  if (!name || !parent) return differs();
  // Links among the parent's components are followed; only the last one may not be a link.
  auto parent_fd = os::open_directory(os::kWorkingDirectory, *parent, os::DirectoryHandle::path_only);
  if (!parent_fd) return not_stable(parent_fd.error());
  // O_NONBLOCK keeps the open of a FIFO from blocking; the regular-file check below then refuses
  // it.
  auto fd = os::open_beneath(parent_fd->get(), *name, O_RDONLY | O_NONBLOCK);
  if (!fd) return not_stable(fd.error());
  auto status = os::stat_fd(fd->get());
  if (!status) return not_stable(status.error());
  // The plan's length is bounded before hashing, so an oversized row length never reaches the read
  // loop.
  if (!S_ISREG(status->st_mode) || row.byte_length > kLargestArtifact) {
    return runtime_error(RuntimeErrorKind::state_unavailable, std::string(kNotBounded));
  }
  const auto file_length = static_cast<std::uint64_t>(status->st_size);
  // The size from stat must match the plan before any byte is hashed.
  if (file_length != row.byte_length) {
    return runtime_error(RuntimeErrorKind::integrity_mismatch,
                         "software artifact is " + std::to_string(file_length) + " bytes; the plan named " +
                             std::to_string(row.byte_length));
  }
  auto digests = hash_artifact(fd->get(), row);
  if (!digests) return std::unexpected(std::move(digests.error()));
  VerifiedArtifact artifact;
  artifact.descriptor = std::move(*fd);
  artifact.verified_length = row.byte_length;
  artifact.expected_sha256 = row.sha256;
  artifact.file_status = *status;
  artifact.block_digests = std::move(*digests);
  // The read budget starts afresh here, not when hashing began.
  artifact.budget_start = os::monotonic_nanoseconds();
  // A stat change during hashing invalidates the digests, so the artifact is dropped and the error
  // returned.
  if (auto same = recheck_artifact_file(artifact); !same) {
    drop_verified_artifact(std::move(artifact));
    return std::unexpected(std::move(same.error()));
  }
  return artifact;
}

void rewind_verified_artifact(VerifiedArtifact& artifact) {
  // Clearing the cache makes the next read reload its block and check it again.
  artifact.read_position = 0;
  artifact.cached_block.reset();
  artifact.budget_start = os::monotonic_nanoseconds();
}

// Only moves the position; at or past the verified length, reads return 0.
void seek_verified_artifact(VerifiedArtifact& artifact, std::uint64_t offset) { artifact.read_position = offset; }

IoStatus check_artifact_budget(const VerifiedArtifact& artifact) {
  if (budget_exceeded(artifact.budget_start)) return io_failure(IoErrorKind::timed_out, std::string(kBudgetExceeded));
  return {};
}

IoStatus load_artifact_block(const VerifiedArtifact& artifact, std::uint64_t index, std::string& bytes) {
  const std::uint64_t block_start = index * kArtifactBlockSize;
  // Clipped to the verified length: with a length of one block plus 10 bytes, block 1 has 10 bytes
  // and block 2 has none.
  const auto length = static_cast<std::size_t>(
      std::min<std::uint64_t>(artifact.verified_length - std::min(block_start, artifact.verified_length),
                              kArtifactBlockSize));
  bytes.resize(length);
  auto at = os::seek_fd(artifact.descriptor.get(), static_cast<std::int64_t>(block_start), SEEK_SET);
  if (!at) return io_os_failure(at.error());
  return read_exact_fd(artifact.descriptor.get(), bytes.data(), length);
}

IoStatus check_artifact_block(const std::vector<Sha256Digest>& block_digests, std::uint64_t index,
                              std::string_view bytes) {
  // An index with no stored digest is refused in the same way as a changed block.
  if (index >= block_digests.size() || sha256(bytes) != block_digests[static_cast<std::size_t>(index)]) {
    return io_failure(IoErrorKind::invalid_data, std::string(kBlockChanged));
  }
  return {};
}

IoResult<std::size_t> read_verified_block(VerifiedArtifact& artifact, char* buffer, std::size_t n) {
  // A request for no bytes, or a read at or past the verified length, returns 0 without using the
  // budget.
  if (n == 0 || artifact.read_position >= artifact.verified_length) return 0;
  if (auto budget = check_artifact_budget(artifact); !budget) return std::unexpected(std::move(budget.error()));
  const std::uint64_t index = artifact.read_position / kArtifactBlockSize;
  const std::uint64_t block_start = index * kArtifactBlockSize;
  if (artifact.cached_block != index) {
    // The cache is cleared before loading, so a failed load or check leaves no block marked as
    // verified.
    artifact.cached_block.reset();
    if (auto loaded = load_artifact_block(artifact, index, artifact.block_buffer); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    if (auto same = check_artifact_block(artifact.block_digests, index, artifact.block_buffer); !same) {
      return std::unexpected(std::move(same.error()));
    }
    artifact.cached_block = index;
  }
  const auto offset = static_cast<std::size_t>(artifact.read_position - block_start);
  // One call never crosses a block boundary: 4 bytes before a block's end, a request for 100
  // copies 4.
  const std::size_t count = std::min(artifact.block_buffer.size() - offset, n);
  std::copy_n(artifact.block_buffer.data() + offset, count, buffer);
  artifact.read_position += count;
  return count;
}

IoStatus read_exact_verified(VerifiedArtifact& artifact, char* buffer, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n) {
    auto got = read_verified_block(artifact, buffer + filled, n - filled);
    if (!got) return std::unexpected(std::move(got.error()));
    // A return of 0 means the verified length was reached before n bytes.
    if (*got == 0) return io_failure(IoErrorKind::unexpected_eof, std::string(kFailedToFillWholeBuffer));
    filled += *got;
  }
  return {};
}

Status close_verified_artifact(VerifiedArtifact&& artifact) {
  // The file is released whether or not the recheck passes, and the recheck's result is returned.
  Status same = recheck_artifact_file(artifact);
  drop_verified_artifact(std::move(artifact));
  return same;
}

void drop_verified_artifact(VerifiedArtifact&& artifact) {
  // Moving into a local leaves the caller's object moved-from; the descriptor is reset and the
  // buffers cleared explicitly.
  VerifiedArtifact gone = std::move(artifact);
  gone.descriptor.reset();
  gone.block_digests.clear();
  gone.block_buffer.clear();
}

}  // namespace vss
