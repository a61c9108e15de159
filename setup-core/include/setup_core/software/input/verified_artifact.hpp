// A downloaded software artifact proven to be the pinned one, held open, and
// read back only through blocks that are hashed again against the digests
// taken while it was verified, so that what is extracted is what was
// verified even when the file changes on disk in between.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/digest/sha256.hpp"
#include "setup_core/error.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/input/io_error.hpp"

namespace vss {

inline constexpr std::size_t kArtifactBlockSize = 65536;
inline constexpr std::uint64_t kLargestArtifact = 8589934592ULL;  // 8 GiB
inline constexpr std::int64_t kArtifactReadBudgetNanoseconds = 20LL * 1000 * 1000 * 1000;

// The two fields of a pinned artifact row that verification needs.
struct ArtifactExpectation {
  std::string_view sha256;  // "sha256:" and 64 lowercase hexadecimal digits
  std::uint64_t byte_length = 0;
};

// Move-only; the descriptor closes when the artifact is closed or dropped.
struct VerifiedArtifact {
  os::UniqueFd descriptor;
  std::uint64_t verified_length = 0;
  std::string_view expected_sha256;  // borrowed from the row
  struct stat file_status{};
  std::vector<Sha256Digest> block_digests;
  std::uint64_t read_position = 0;
  std::optional<std::uint64_t> cached_block;
  std::string block_buffer;
  std::int64_t budget_start = 0;  // monotonic nanoseconds

  VerifiedArtifact() = default;
  VerifiedArtifact(VerifiedArtifact&&) = default;
  VerifiedArtifact& operator=(VerifiedArtifact&&) = default;
  VerifiedArtifact(const VerifiedArtifact&) = delete;
  VerifiedArtifact& operator=(const VerifiedArtifact&) = delete;
};

// Proves that path names a regular file (no link as its last component) of
// exactly row.byte_length bytes whose content digest is row.sha256, and keeps
// it open with the digest of each 64 KiB block.
[[nodiscard]] Result<VerifiedArtifact> verify_artifact(const ArtifactExpectation& row, std::string_view path);

// Reads the descriptor from its current offset to the row's length, one
// digest per 64 KiB block; also proves the file ends there.
[[nodiscard]] Result<std::vector<Sha256Digest>> hash_artifact(int fd, const ArtifactExpectation& row);

// Proves the open file still has the type, length and modification time
// taken before it was hashed.
[[nodiscard]] Status recheck_artifact_file(const VerifiedArtifact& artifact);

// Back to the first byte, with a fresh read budget.
void rewind_verified_artifact(VerifiedArtifact& artifact);
// Moves the read position; at or past the end reads return 0.
void seek_verified_artifact(VerifiedArtifact& artifact, std::uint64_t offset);

// Up to n bytes from the read position, never across a block boundary; 0 at
// the end or when n is 0. A failure leaves the read position unchanged and
// caches no unverified block.
[[nodiscard]] IoResult<std::size_t> read_verified_block(VerifiedArtifact& artifact, char* buffer, std::size_t n);
// The pieces of read_verified_block, for a reader that splits the work:
// the read budget; block index as it is on disk now (seek and exact read;
// the last block may be shorter); and whether bytes are that block as it was
// verified ("software artifact block changed after verification" if not).
[[nodiscard]] IoStatus check_artifact_budget(const VerifiedArtifact& artifact);
[[nodiscard]] IoStatus load_artifact_block(const VerifiedArtifact& artifact, std::uint64_t index, std::string& bytes);
[[nodiscard]] IoStatus check_artifact_block(const std::vector<Sha256Digest>& block_digests, std::uint64_t index,
                                            std::string_view bytes);
// Exactly n bytes, or "failed to fill whole buffer" when the artifact ends first.
[[nodiscard]] IoStatus read_exact_verified(VerifiedArtifact& artifact, char* buffer, std::size_t n);

// Re-checks, then closes whatever the re-check said; returns the re-check.
[[nodiscard]] Status close_verified_artifact(VerifiedArtifact&& artifact);
// Closes without a re-check (error paths).
void drop_verified_artifact(VerifiedArtifact&& artifact);

// read(2) at the descriptor's offset until n bytes have arrived, or "failed
// to fill whole buffer" when the file ends first.
[[nodiscard]] IoStatus read_exact_fd(int fd, char* buffer, std::size_t n);

}  // namespace vss
