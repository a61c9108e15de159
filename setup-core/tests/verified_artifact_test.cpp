/*
 * Tests verification of a software artifact against an expected length and SHA-256, and the reads
 * that follow it. verify_artifact opens the file, hashes it block by block and keeps one digest
 * per block. read_verified_block then reloads a block, checks it against its stored digest and
 * serves bytes from a one-block cache. The tests cover refusals by path and file kind, rows that
 * do not match the file, injected system call failures, modification-time rechecks, the read time
 * budget and read_exact_fd.
 */
#include "setup_core/software/input/verified_artifact.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/os/fault.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing::TempDir;

// kDiffers is reported as an integrity mismatch, and the other two as state unavailable, as the
// cases below expect.
constexpr std::string_view kDiffers = "software artifact differs from the compiled length or SHA-256";
constexpr std::string_view kNotStable = "software artifact is not a stable, bounded regular file";
constexpr std::string_view kNotBounded = "software artifact is not a bounded regular file";

// Bytes whose every position is recognisable.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // 7 is odd, so i*7 repeats only every 256 bytes, and i/251 shifts later stretches: byte 0 is 0
  // but byte 256 is 1, so data moved by a multiple of 256 does not read the same.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// Reads until a zero-length result; a failed read is recorded and ends the loop, leaving the
// returned bytes short.
std::string read_all_in_steps(VerifiedArtifact& artifact, std::size_t step) {
  std::string out;
  std::string buffer(step, '\0');
  for (;;) {
    auto got = read_verified_block(artifact, buffer.data(), step);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text);
    if (!got || *got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

// Changes one byte in place through a separate descriptor, leaving the length as it was.
void overwrite_byte(const std::string& path, off_t offset, char byte) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &byte, 1, offset), 1);
  ::close(fd);
}

TEST(VerifyArtifact, RefusalsNameTheFault) {
  TempDir dir;
  const std::string bytes = patterned(1000);
  const std::string digest = digest_bytes(bytes);
  testing::write_file(dir / "artifact", bytes);
  testing::make_link("artifact", dir / "link");
  testing::make_fifo(dir / "fifo");
  testing::make_dir(dir / "real");
  testing::write_file(dir / "real/artifact", bytes);
  testing::make_link("real", dir / "linked-dir");
  std::string upper = digest;
  // Index 7 skips the "sha256:" prefix, so only the hex digits are upper-cased.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));

  struct Case {
    std::string name;
    std::string path;
    std::string sha;
    std::uint64_t length;
    std::string message;  // empty: accepted
    RuntimeErrorKind kind = RuntimeErrorKind::integrity_mismatch;
  };
  // A link as the last component is refused, while a linked parent is followed. A row one byte
  // short, or a digest in upper case, is a mismatch whose message names both values. A row over
  // kLargestArtifact is refused as unbounded although the file holds only 1000 bytes. Paths with
  // no final file name (empty, ., / and one ending in ..) get the plain mismatch message.
  const Case cases[] = {
      {"plain file", dir / "artifact", digest, 1000, ""},
      {"through a linked parent", dir / "linked-dir/artifact", digest, 1000, ""},
      {"link as last component", dir / "link", digest, 1000, std::string(kNotStable),
       RuntimeErrorKind::state_unavailable},
      {"missing", dir / "absent", digest, 1000, std::string(kNotStable), RuntimeErrorKind::state_unavailable},
      {"missing parent", dir / "absent/artifact", digest, 1000, std::string(kNotStable),
       RuntimeErrorKind::state_unavailable},
      {"fifo does not block", dir / "fifo", digest, 1000, std::string(kNotBounded),
       RuntimeErrorKind::state_unavailable},
      {"directory", dir / "real", digest, 1000, std::string(kNotBounded), RuntimeErrorKind::state_unavailable},
      {"row over 8 GiB", dir / "artifact", digest, kLargestArtifact + 1, std::string(kNotBounded),
       RuntimeErrorKind::state_unavailable},
      {"one byte short in the row", dir / "artifact", digest, 999,
       "software artifact is 1000 bytes; the plan named 999"},
      {"wrong digest", dir / "artifact", digest_bytes("other"), 1000,
       "software artifact hashes to " + digest + "; the plan named " + digest_bytes("other")},
      {"upper-case digest", dir / "artifact", upper, 1000,
       "software artifact hashes to " + digest + "; the plan named " + upper},
      {"empty path", "", digest, 1000, std::string(kDiffers)},
      {"dot", ".", digest, 1000, std::string(kDiffers)},
      {"root", "/", digest, 1000, std::string(kDiffers)},
      {"ends in dot-dot", dir / "real/..", digest, 1000, std::string(kDiffers)},
  };
  // An empty message marks a case that must verify; it is then read back whole in 4096-byte steps
  // and closed.
  for (const Case& c : cases) {
    auto verified = verify_artifact(ArtifactExpectation{c.sha, c.length}, c.path);
    if (c.message.empty()) {
      ASSERT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message;
      EXPECT_EQ(verified->verified_length, 1000u) << c.name;
      EXPECT_EQ(verified->block_digests.size(), 1u) << c.name;
      EXPECT_EQ(read_all_in_steps(*verified, 4096), bytes) << c.name;
      EXPECT_TRUE(close_verified_artifact(std::move(*verified)).has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().message, c.message) << c.name;
    EXPECT_EQ(verified.error().kind, c.kind) << c.name;
  }
}

TEST(VerifyArtifact, CausesOfUnstableFiles) {
  TempDir dir;
  testing::write_file(dir / "short", "abc");
  // A length that matches the status but not the bytes read is the
  // short-read path of hashing; drive it through hash_artifact directly.
  const int fd = ::open((dir / "short").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // With a row of 4 for a 3-byte file, hashing meets end of file before the fourth byte, which
  // counts as an unstable file with the short read as its source.
  auto longer = hash_artifact(fd, ArtifactExpectation{digest_bytes("abc"), 4});
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message, kNotStable);
  ASSERT_TRUE(longer.error().source.has_value());
  EXPECT_EQ(longer.error().source->description, "failed to fill whole buffer");
  // A file longer than the row fails the end-of-file probe.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // With a row of 2, the probe after two bytes still finds a third byte, and the refusal is a
  // mismatch, not instability.
  auto probe = hash_artifact(fd, ArtifactExpectation{digest_bytes("ab"), 2});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().message, kDiffers);
  EXPECT_EQ(probe.error().kind, RuntimeErrorKind::integrity_mismatch);
  // A row far past the largest artifact reserves nothing for it: the file
  // simply ends early.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // The 2^60 row fails the same way as the 4-byte row: a short read once the 3 bytes run out.
  auto huge = hash_artifact(fd, ArtifactExpectation{digest_bytes("abc"), std::uint64_t{1} << 60});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, kNotStable);
  ASSERT_TRUE(huge.error().source.has_value());
  EXPECT_EQ(huge.error().source->description, "failed to fill whole buffer");
  ::close(fd);
}

TEST(VerifyArtifact, SystemCallFailuresAreUnstableWithTheirCause) {
  TempDir dir;
  // Two full blocks plus 7 bytes make three block reads, so the fourth read is the end-of-file
  // probe and the second stat is the re-check that follows it.
  const std::string bytes = patterned(2 * kArtifactBlockSize + 7);
  testing::write_file(dir / "artifact", bytes);
  const std::string digest = digest_bytes(bytes);
  const ArtifactExpectation row{digest, bytes.size()};
  struct Case {
    std::string name;
    os::FaultPlan fault;
  };
  const Case cases[] = {
      {"parent cannot be opened", {.call = os::Call::open, .nth = 1}},
      {"file cannot be opened", {.call = os::Call::open, .nth = 2}},
      {"status cannot be read", {.call = os::Call::stat, .nth = 1}},
      {"a block cannot be read", {.call = os::Call::read, .nth = 2}},
      {"the end-of-file probe fails", {.call = os::Call::read, .nth = 4}},
      {"the re-check cannot read the status", {.call = os::Call::stat, .nth = 2}},
  };
  for (const Case& c : cases) {
    // Each case fails the nth call of its kind, which shows up as the source "Input/output error";
    // fault_pending being false proves that call was reached.
    os::ScopedFault fault(c.fault);
    auto verified = verify_artifact(row, dir / "artifact");
    EXPECT_FALSE(os::fault_pending()) << c.name;
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().message, kNotStable) << c.name;
    EXPECT_EQ(verified.error().kind, RuntimeErrorKind::state_unavailable) << c.name;
    ASSERT_TRUE(verified.error().source.has_value()) << c.name;
    EXPECT_EQ(verified.error().source->description, "Input/output error (os error 5)") << c.name;
  }
  // Unfaulted, the same file verifies.
  auto verified = verify_artifact(row, dir / "artifact");
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  drop_verified_artifact(std::move(*verified));
}

TEST(VerifyArtifact, EmptyArtifact) {
  TempDir dir;
  testing::write_file(dir / "empty", "");
  auto verified = verify_artifact(ArtifactExpectation{digest_bytes(""), 0}, dir / "empty");
  ASSERT_TRUE(verified.has_value());
  // A zero-length file has no blocks at all, and a read from it returns 0 at once.
  EXPECT_TRUE(verified->block_digests.empty());
  char byte = 0;
  auto got = read_verified_block(*verified, &byte, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  drop_verified_artifact(std::move(*verified));
  // Length 0 matches, so the refusal comes from the digest and names the empty-input digest beside
  // the one expected.
  auto wrong = verify_artifact(ArtifactExpectation{digest_bytes("x"), 0}, dir / "empty");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message,
            "software artifact hashes to " + digest_bytes("") + "; the plan named " + digest_bytes("x"));
}

TEST(VerifyArtifact, RecheckNoticesAChangedModificationTime) {
  TempDir dir;
  const std::string bytes = patterned(70000);
  testing::write_file(dir / "a", bytes);
  const std::string digest = digest_bytes(bytes);
  auto verified = verify_artifact(ArtifactExpectation{digest, bytes.size()}, dir / "a");
  ASSERT_TRUE(verified.has_value());
  // Right after verification the recheck passes, since nothing about the file has changed.
  EXPECT_TRUE(recheck_artifact_file(*verified).has_value());
  // UTIME_OMIT leaves the access time alone; only the modification time is set, with the content
  // and the length untouched.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  auto again = recheck_artifact_file(*verified);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, kDiffers);
  // close_verified_artifact makes the same recheck, so it refuses with the same message.
  auto closed = close_verified_artifact(std::move(*verified));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, kDiffers);
}

TEST(VerifiedRead, EveryByteOnceInAnyStepAndAfterRewind) {
  TempDir dir;
  const std::string bytes = patterned(3 * kArtifactBlockSize + 123);
  testing::write_file(dir / "a", bytes);
  auto verified = verify_artifact(ArtifactExpectation{digest_bytes(bytes), bytes.size()}, dir / "a");
  ASSERT_TRUE(verified.has_value());
  // Three full blocks plus 123 bytes make four blocks, the last of them partial.
  ASSERT_EQ(verified->block_digests.size(), 4u);
  // Steps run from one byte to three blocks: reads smaller than a block are served from the cached
  // block, and larger ones are cut at the block end.
  for (std::size_t step : {std::size_t{1}, std::size_t{1000}, kArtifactBlockSize, 3 * kArtifactBlockSize}) {
    rewind_verified_artifact(*verified);
    // The counter is taken just before the reads, so only their layer calls count: 2 per block, 8
    // here.
    const std::uint64_t calls_before = os::layer_call_count();
    EXPECT_EQ(read_all_in_steps(*verified, step), bytes) << "step " << step;
    // Each block is loaded (one seek, one read) and hashed once, however small the steps.
    EXPECT_EQ(os::layer_call_count() - calls_before, 2 * verified->block_digests.size()) << "step " << step;
  }
  // A read never crosses a block boundary.
  seek_verified_artifact(*verified, kArtifactBlockSize - 1);
  char buffer[10];
  auto got = read_verified_block(*verified, buffer, sizeof buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(buffer[0], bytes[kArtifactBlockSize - 1]);
  // At or past the end reads return 0; a zero-length read returns 0.
  seek_verified_artifact(*verified, bytes.size() + 5);
  EXPECT_EQ(read_verified_block(*verified, buffer, sizeof buffer).value_or(99), 0u);
  seek_verified_artifact(*verified, 0);
  EXPECT_EQ(read_verified_block(*verified, buffer, 0).value_or(99), 0u);
  std::string exact(bytes.size(), '\0');
  seek_verified_artifact(*verified, 0);
  EXPECT_TRUE(read_exact_verified(*verified, exact.data(), exact.size()).has_value());
  EXPECT_EQ(exact, bytes);
  // The position now sits at the end, so even one exact byte fails as an unexpected end of file.
  auto past = read_exact_verified(*verified, exact.data(), 1);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text, "failed to fill whole buffer");
  EXPECT_EQ(past.error().kind, IoErrorKind::unexpected_eof);
  drop_verified_artifact(std::move(*verified));
}

TEST(VerifiedRead, ChangedTruncatedOrLateFilesAreRefused) {
  TempDir dir;
  const std::string bytes = patterned(3 * kArtifactBlockSize);
  testing::write_file(dir / "a", bytes);
  auto verified = verify_artifact(ArtifactExpectation{digest_bytes(bytes), bytes.size()}, dir / "a");
  ASSERT_TRUE(verified.has_value());
  char buffer[100];
  ASSERT_EQ(read_verified_block(*verified, buffer, 10).value_or(0), 10u);  // block 0 cached
  // Byte 5 of block 1 and byte 20 of block 0 are inverted on disk; block 0 is already cached,
  // block 1 is not.
  overwrite_byte(dir / "a", static_cast<off_t>(kArtifactBlockSize + 5), static_cast<char>(~bytes[kArtifactBlockSize + 5]));
  overwrite_byte(dir / "a", 20, static_cast<char>(~bytes[20]));
  // Served from the cached block: still the verified bytes.
  ASSERT_EQ(read_verified_block(*verified, buffer, 20).value_or(0), 20u);
  EXPECT_EQ(std::string(buffer, 20), bytes.substr(10, 20));
  seek_verified_artifact(*verified, kArtifactBlockSize);
  // Loading block 1 checks it against its stored digest and fails; the position stays at the block
  // start and the cache is emptied.
  auto changed = read_verified_block(*verified, buffer, 10);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text, "software artifact block changed after verification");
  EXPECT_EQ(verified->read_position, kArtifactBlockSize);
  EXPECT_FALSE(verified->cached_block.has_value());
  // Block 0 reloaded now shows the change too.
  seek_verified_artifact(*verified, 0);
  EXPECT_FALSE(read_verified_block(*verified, buffer, 10).has_value());

  // Truncating to two blocks plus 10 bytes leaves block 2 too short to load, so it fails as a
  // short read rather than as a changed block.
  ASSERT_EQ(::truncate((dir / "a").c_str(), static_cast<off_t>(2 * kArtifactBlockSize + 10)), 0);
  seek_verified_artifact(*verified, 2 * kArtifactBlockSize);
  auto shorter = read_verified_block(*verified, buffer, 10);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().text, "failed to fill whole buffer");

  // More than the budget after its start every read fails, cached or not.
  testing::write_file(dir / "b", bytes);
  auto fresh = verify_artifact(ArtifactExpectation{digest_bytes(bytes), bytes.size()}, dir / "b");
  ASSERT_TRUE(fresh.has_value());
  ASSERT_EQ(read_verified_block(*fresh, buffer, 10).value_or(0), 10u);
  // Moving budget_start back past the budget by one extra millisecond makes the next read late
  // without waiting.
  fresh->budget_start = os::monotonic_nanoseconds() - kArtifactReadBudgetNanoseconds - 1000000;
  auto late = read_verified_block(*fresh, buffer, 10);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "software artifact read budget exceeded");
  EXPECT_EQ(late.error().kind, IoErrorKind::timed_out);
  EXPECT_EQ(fresh->read_position, 10u);
  // The full read after rewinding succeeds, so rewind_verified_artifact gives the reads a fresh
  // budget.
  rewind_verified_artifact(*fresh);
  EXPECT_EQ(read_all_in_steps(*fresh, 65536), bytes);
  drop_verified_artifact(std::move(*fresh));
  drop_verified_artifact(std::move(*verified));
}

TEST(ReadExactFd, ShortFileAndEmptyRequest) {
  TempDir dir;
  testing::write_file(dir / "f", "abcdef");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[8];
  EXPECT_TRUE(read_exact_fd(fd, buffer, 0).has_value());
  ASSERT_TRUE(read_exact_fd(fd, buffer, 4).has_value());
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // Only two bytes remain after the first four, so a request for three fails as a short read.
  auto rest = read_exact_fd(fd, buffer, 3);
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().text, "failed to fill whole buffer");
  ::close(fd);
  // On a closed descriptor the OS error itself, EBADF, is reported.
  auto closed = read_exact_fd(fd, buffer, 1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().os_error, EBADF);
}

}  // namespace
}  // namespace vss
