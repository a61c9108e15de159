// The gzip reader inflating ahead on its second thread against the same
// reader inflating in line, over members that span many artifact blocks:
// the same bytes, the same errors, whatever the caller's read size, and a
// failed or changed block that lies past the member's end never matters.
#include "archive/gzip_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "support/archive_fixture.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using archive::GzipReader;
constexpr std::size_t kBlock = kArtifactBlockSize;

// A gzip member of data made by zlib; extra_length bytes of FEXTRA move
// everything after the header by that much.
std::string gzip_member(const std::string& data, std::size_t extra_length = 0) {
  std::string out = {'\x1f', '\x8b', '\x08', static_cast<char>(extra_length != 0 ? 0x04 : 0), 0, 0, 0, 0, 0, 3};
  if (extra_length != 0) {
    out += static_cast<char>(extra_length & 0xff);
    out += static_cast<char>(extra_length >> 8);
    out += std::string(extra_length, 'x');
  }
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string deflated(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
  stream.avail_out = static_cast<uInt>(deflated.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  deflated.resize(stream.total_out);
  deflateEnd(&stream);
  out += deflated;
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                    static_cast<uInt>(data.size())));
  for (std::uint32_t word : {crc, static_cast<std::uint32_t>(data.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((word >> (8 * i)) & 0xff);
  }
  return out;
}

using testing::random_bytes;

// Everything a reader gives until it ends or fails.
struct Outcome {
  std::string bytes;
  std::optional<std::string> error;
};

Outcome read_all(VerifiedArtifact& artifact, GzipReader::Inflation inflation, std::size_t read_size) {
  Outcome outcome;
  rewind_verified_artifact(artifact);
  if (auto header = archive::read_gzip_header(artifact); !header) {
    outcome.error = "header: " + header.error().message;
    return outcome;
  }
  GzipReader reader(artifact, inflation);
  std::string buffer(read_size, '\0');
  for (;;) {
    auto got = reader.read(buffer.data(), buffer.size());
    if (!got) {
      outcome.error = got.error().text;
      return outcome;
    }
    if (*got == 0) return outcome;
    outcome.bytes.append(buffer.data(), *got);
  }
}

// Ahead and in line agree: the same error or none ("*": some error); in line may hold back the
// output of its last step when the trailer fails, ahead hands it out first.
void expect_same(VerifiedArtifact& artifact, const std::string& label, const std::optional<std::string>& data,
                 const std::optional<std::string>& error) {
  for (std::size_t read_size : {std::size_t{512}, std::size_t{7000}, kBlock, std::size_t{200000}}) {
    const Outcome in_line = read_all(artifact, GzipReader::Inflation::in_line, read_size);
    const Outcome ahead = read_all(artifact, GzipReader::Inflation::ahead, read_size);
    EXPECT_EQ(ahead.error, in_line.error) << label << " read size " << read_size;
    if (error == "*") {
      EXPECT_TRUE(in_line.error.has_value()) << label << " read size " << read_size;
    } else {
      EXPECT_EQ(in_line.error, error) << label << " read size " << read_size;
    }
    // Compared as booleans: a failure prints sizes, not megabytes.
    if (data) {
      EXPECT_TRUE(ahead.bytes == *data) << label << " read size " << read_size << ": " << ahead.bytes.size();
      EXPECT_TRUE(in_line.bytes == *data) << label << " read size " << read_size << ": " << in_line.bytes.size();
    } else {
      EXPECT_TRUE(ahead.bytes.starts_with(in_line.bytes))
          << label << " read size " << read_size << ": " << ahead.bytes.size() << " " << in_line.bytes.size();
    }
  }
}

class GzipReaderAhead : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_ / "artifact.gz";
};

TEST_F(GzipReaderAhead, MembersAcrossManyBlocksGiveTheSameBytesAndErrors) {
  const std::string noise = random_bytes(5 * kBlock + 1234, 7);  // stays about as large once deflated
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "line " + std::to_string(text.size()) + " of a long log\n";
  const std::string member = gzip_member(noise);
  auto with_trailer = [&](std::size_t offset, char value) {
    std::string bytes = member;
    bytes[bytes.size() - 8 + offset] = value;
    return bytes;
  };
  // Puts the member's last 4 bytes (of the 8-byte trailer) in a block of
  // their own: FEXTRA adds its length and 2.
  std::size_t split_extra = 1;
  while ((member.size() + 2 + split_extra - 4) % kBlock != 0) ++split_extra;
  const std::string split = gzip_member(noise, split_extra);
  ASSERT_EQ((split.size() - 4) % kBlock, 0u);
  // Huffman-coded data, so that overwritten bytes break the codes.
  std::string malformed = gzip_member(text);
  ASSERT_GT(malformed.size(), 4 * kBlock);
  for (std::size_t i = 3 * kBlock; i < 3 * kBlock + 64; ++i) malformed[i] = static_cast<char>(0xff);
  struct Case {
    std::string label;
    std::string artifact;
    std::optional<std::string> data;  // nullopt: the error's bytes before it are compared only
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"noise", member, noise, std::nullopt},
      {"text, many pieces from each block", gzip_member(text), text, std::nullopt},
      {"garbage after the member", member + random_bytes(3 * kBlock, 9), noise, std::nullopt},
      {"header up to a block's end", gzip_member(noise, kBlock - 12), noise, std::nullopt},
      {"header past a block's end", gzip_member(noise, kBlock - 1), noise, std::nullopt},
      {"trailer split across blocks", split, noise, std::nullopt},
      {"CRC", with_trailer(0, static_cast<char>(member[member.size() - 8] ^ 1)), std::nullopt,
       "gzip CRC-32 mismatch"},
      {"length", with_trailer(4, static_cast<char>(member[member.size() - 4] ^ 1)), std::nullopt,
       "gzip length mismatch"},
      {"trailer cut", member.substr(0, member.size() - 3), std::nullopt, "gzip trailer is truncated"},
      {"split trailer cut", split.substr(0, split.size() - 4), std::nullopt, "gzip trailer is truncated"},
      {"data cut", member.substr(0, 2 * kBlock + 17), std::nullopt, "gzip stream ended before the DEFLATE data did"},
      {"malformed in block 3", malformed, std::nullopt, "*"},
  };
  for (const Case& c : cases) {
    testing::write_file(path_, c.artifact);
    testing::TestArtifact artifact(path_);
    ASSERT_TRUE(artifact.ok()) << c.label;
    if (c.error && (c.label == "CRC" || c.label == "length")) {
      // The stated value is in the text; only its beginning is fixed.
      const Outcome ahead = read_all(artifact.get(), GzipReader::Inflation::ahead, 7000);
      const Outcome in_line = read_all(artifact.get(), GzipReader::Inflation::in_line, 7000);
      ASSERT_TRUE(ahead.error.has_value()) << c.label;
      EXPECT_TRUE(ahead.error->starts_with(*c.error)) << *ahead.error;
      EXPECT_EQ(ahead.error, in_line.error) << c.label;
      EXPECT_TRUE(ahead.bytes == noise) << c.label << ": " << ahead.bytes.size();
      continue;
    }
    expect_same(artifact.get(), c.label, c.data, c.error);
  }
}

TEST_F(GzipReaderAhead, ABlockChangedAfterVerificationMattersOnlyWhereItIsRead) {
  const std::string noise = random_bytes(6 * kBlock, 11);
  const std::string member = gzip_member(noise);
  const std::string artifact_bytes = member + random_bytes(4 * kBlock, 12);
  for (const auto& [label, at, fails] : {std::tuple<std::string, std::size_t, bool>{"block 4", 4 * kBlock + 5, true},
                                         {"last block of the member", member.size() - 2, true},
                                         {"after the member", member.size() + kBlock + 3, false}}) {
    testing::write_file(path_, artifact_bytes);
    testing::TestArtifact artifact(path_);
    ASSERT_TRUE(artifact.ok());
    std::string changed = artifact_bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x55);
    testing::write_file(path_, changed);  // the same inode, rewritten in place
    expect_same(artifact.get(), label, fails ? std::nullopt : std::optional<std::string>(noise),
                fails ? std::optional<std::string>("software artifact block changed after verification")
                      : std::nullopt);
  }
}

TEST_F(GzipReaderAhead, AFailedReadMattersOnlyForABlockTheMemberNeeds) {
  const std::string noise = random_bytes(3 * kBlock, 13);
  testing::write_file(path_, gzip_member(noise) + random_bytes(5 * kBlock, 14));
  testing::TestArtifact artifact(path_);
  ASSERT_TRUE(artifact.ok());
  // Reads after the header's block: the member needs three or four more
  // blocks, the artifact holds nine in all.
  for (std::uint64_t nth = 1; nth <= 9; ++nth) {
    for (auto inflation : {GzipReader::Inflation::in_line, GzipReader::Inflation::ahead}) {
      rewind_verified_artifact(artifact.get());
      ASSERT_TRUE(archive::read_gzip_header(artifact.get()).has_value());
      std::string bytes;
      std::optional<IoError> error;
      {
        // Armed before the reader exists: inflating ahead reads at once.
        os::ScopedFault fault({.call = os::Call::read, .nth = nth, .error = EIO});
        GzipReader reader(artifact.get(), inflation);
        std::string buffer(4096, '\0');
        for (;;) {
          auto got = reader.read(buffer.data(), buffer.size());
          if (!got) {
            error = got.error();
            break;
          }
          if (*got == 0) break;
          bytes.append(buffer.data(), *got);
        }
      }
      const bool needed = nth * kBlock < gzip_member(noise).size();
      const std::string label = std::to_string(nth) + (inflation == GzipReader::Inflation::ahead ? " ahead" : " in line");
      if (needed) {
        ASSERT_TRUE(error.has_value()) << label;
        EXPECT_EQ(error->kind, IoErrorKind::os) << label;
        EXPECT_EQ(error->os_error, EIO) << label;
      } else {
        EXPECT_FALSE(error.has_value()) << label << ": " << error->text;
        EXPECT_TRUE(bytes == noise) << label << ": " << bytes.size();
      }
    }
  }
}

}  // namespace
}  // namespace vss
