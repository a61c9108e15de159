/*
 * Reads one gzip member from a verified artifact. read_gzip_header must consume the header first,
 * because GzipReader starts at the DEFLATE data. It checks the magic, the method and the flags,
 * and skips the optional fields. GzipReader then either passes reads to an InflatePipeline started
 * ahead, or inflates in the caller's thread from a 64 KiB input buffer. In the second case it
 * keeps a CRC-32 and a byte count, and at stream end reads the 8-byte trailer and compares both.
 */
#include "archive/gzip_reader.hpp"

#include <cstdio>
#include <string>

#include "archive/numbers.hpp"
#include "archive/refusal.hpp"

namespace vss::archive {
namespace {

constexpr std::size_t kInputBuffer = 65536;
constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;

// Skips bytes up to and including a zero byte; no length limit.
IoStatus skip_zero_terminated(VerifiedArtifact& artifact) {
  for (;;) {
    char byte = 0;
    if (auto read = read_exact_verified(artifact, &byte, 1); !read) return read;
    if (byte == '\0') return {};
  }
}

}  // namespace

IoError gzip_data_cut_short() {
  return IoError{IoErrorKind::unexpected_eof, 0, "gzip stream ended before the DEFLATE data did"};
}

IoError gzip_trailer_cut_short() { return IoError{IoErrorKind::unexpected_eof, 0, "gzip trailer is truncated"}; }

IoError malformed_deflate(int inflate_code) {
  return IoError{IoErrorKind::invalid_data, 0,
                 "DEFLATE stream is malformed: " + std::string(inflate_error_name(inflate_code))};
}

// The trailer is CRC-32 then size, both little-endian. The size field holds the length modulo
// 2^32, so total is truncated before comparing: 4 GiB plus 5 bytes inflated matches a stated 5.
IoStatus compare_gzip_trailer(std::string_view trailer, std::uint32_t crc, std::uint64_t total) {
  const std::uint32_t stated_crc = le32(trailer, 0);
  const std::uint32_t stated_size = le32(trailer, 4);
  if (stated_crc != crc) {
    return io_failure(IoErrorKind::invalid_data,
                      "gzip CRC-32 mismatch: stated " + crc32_text(stated_crc) + ", inflated " + crc32_text(crc));
  }
  if (stated_size != static_cast<std::uint32_t>(total)) {
    return io_failure(IoErrorKind::invalid_data, "gzip length mismatch: stated " + std::to_string(stated_size) +
                                                     ", inflated " + std::to_string(total));
  }
  return {};
}

Status read_gzip_header(VerifiedArtifact& artifact) {
  // The ten fixed bytes are magic (two), method, flags, mtime (four), extra flags and OS. Only the
  // first four are checked; the rest are read past.
  unsigned char header[10];
  if (auto read = read_exact_verified(artifact, reinterpret_cast<char*>(header), sizeof header); !read) {
    return fail_with_io_cause(kIntegrity, "gzip header could not be read", read.error());
  }
  if (header[0] != 0x1f || header[1] != 0x8b) {
    char text[64];
    std::snprintf(text, sizeof text, "not a gzip member: magic 0x%02x%02x", header[0], header[1]);
    return runtime_error(kIntegrity, text);
  }
  if (header[2] != 8) {
    return runtime_error(kIntegrity, "gzip compression method " + std::to_string(header[2]) + " is not DEFLATE");
  }
  const unsigned char flags = header[3];
  // Any of bits 5 to 7 set makes the value at least 0x20. The message spells all eight bits, so
  // 0x28 gives "0b00101000". Bit 0x01 is allowed and ignored.
  if (flags >= 0x20) {
    std::string bits = "gzip reserved flag bits set: 0b";
    for (int bit = 7; bit >= 0; --bit) bits += ((flags >> bit) & 1) != 0 ? '1' : '0';
    return runtime_error(kIntegrity, std::move(bits));
  }
  if ((flags & kFlagExtra) != 0) {
    unsigned char length[2];
    if (auto read = read_exact_verified(artifact, reinterpret_cast<char*>(length), sizeof length); !read) {
      return fail_with_io_cause(kIntegrity, "gzip extra field length could not be read", read.error());
    }
    // The extra field's content is read into a throwaway string and discarded; a zero length reads
    // nothing.
    std::string extra(le16(std::string_view(reinterpret_cast<const char*>(length), sizeof length), 0), '\0');
    if (auto read = read_exact_verified(artifact, extra.data(), extra.size()); !read) {
      return fail_with_io_cause(kIntegrity, "gzip extra field could not be read", read.error());
    }
  }
  if ((flags & kFlagName) != 0) {
    if (auto skipped = skip_zero_terminated(artifact); !skipped) {
      return fail_with_io_cause(kIntegrity, "gzip name field could not be read", skipped.error());
    }
  }
  if ((flags & kFlagComment) != 0) {
    if (auto skipped = skip_zero_terminated(artifact); !skipped) {
      return fail_with_io_cause(kIntegrity, "gzip comment field could not be read", skipped.error());
    }
  }
  // The two header checksum bytes are read past; their value is not compared.
  if ((flags & kFlagHeaderCrc) != 0) {
    char crc[2];
    if (auto read = read_exact_verified(artifact, crc, sizeof crc); !read) {
      return fail_with_io_cause(kIntegrity, "gzip header checksum could not be read", read.error());
    }
  }
  return {};
}

// When inflation is ahead and start yields a pipeline, every read goes to it. Otherwise the input
// buffer is allocated for inflating in this thread.
GzipReader::GzipReader(VerifiedArtifact& artifact, Inflation inflation) : artifact_(artifact) {
  if (inflation == Inflation::ahead) pipeline_ = InflatePipeline::start(artifact);
  if (!pipeline_) input_.assign(kInputBuffer, '\0');
}

IoResult<std::size_t> GzipReader::read(char* buffer, std::size_t n) {
  if (pipeline_) return pipeline_->read(buffer, n);
  // Returns 0 only when n is 0 or on a call after the stream ended; a read that ends the stream
  // returns that step's bytes.
  if (n == 0 || finished_) return 0;
  for (;;) {
    if (input_used_ == input_filled_) {
      auto got = read_verified_block(artifact_, input_.data(), input_.size());
      if (!got) return std::unexpected(std::move(got.error()));
      // The artifact ran out while the inflater still wanted input.
      if (*got == 0) return std::unexpected(gzip_data_cut_short());
      input_filled_ = *got;
      input_used_ = 0;
    }
    // A step may consume input, such as block headers, and produce nothing; the loop then
    // continues until bytes come out, the stream ends or an error appears.
    const InflateStep step = inflater_.step(input_.data() + input_used_, input_filled_ - input_used_, buffer, n);
    input_used_ += step.consumed;
    if (step.produced > 0) {
      crc_.update(std::string_view(buffer, step.produced));
      total_ += step.produced;
    }
    if (step.status == InflateStep::Status::error) {
      return std::unexpected(malformed_deflate(step.code));
    }
    if (step.status == InflateStep::Status::stream_end) {
      finished_ = true;
      // The trailer is verified before the last bytes are returned, so a mismatch reaches the
      // caller in place of that final chunk.
      if (auto trailer = check_trailer(); !trailer) return std::unexpected(std::move(trailer.error()));
      return step.produced;
    }
    if (step.produced > 0) return step.produced;
  }
}

// Bytes left in the input buffer after the DEFLATE data are taken first, and the rest is read from
// the artifact. If 3 trailer bytes remain buffered, 5 more are read. Any buffered bytes beyond the
// eight stay unused.
IoStatus GzipReader::check_trailer() {
  unsigned char trailer[8];
  std::size_t have = 0;
  while (have < sizeof trailer && input_used_ < input_filled_) {
    trailer[have++] = static_cast<unsigned char>(input_[input_used_++]);
  }
  while (have < sizeof trailer) {
    auto got = read_verified_block(artifact_, reinterpret_cast<char*>(trailer) + have, sizeof trailer - have);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return std::unexpected(gzip_trailer_cut_short());
    have += *got;
  }
  return compare_gzip_trailer(std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer), crc_.value(),
                              total_);
}

}  // namespace vss::archive
