// One gzip member read from a verified artifact: the header is checked and
// skipped, the DEFLATE data inflated as a stream, and the CRC-32 and length
// trailer compared when the stream ends. Bytes after the trailer are never
// used. Inflation runs ahead on a second thread (InflatePipeline) unless the
// caller asks for it inline or no thread can be started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/inflate_pipeline.hpp"
#include "archive/raw_inflate.hpp"
#include "setup_core/digest/crc32.hpp"
#include "setup_core/error.hpp"
#include "setup_core/software/input/io_error.hpp"
#include "setup_core/software/input/verified_artifact.hpp"

namespace vss::archive {

// Reads and checks the member header at the artifact's read position and
// leaves it at the first byte of the DEFLATE data.
[[nodiscard]] Status read_gzip_header(VerifiedArtifact& artifact);

// Failures both ways of inflating report, in the same words.
[[nodiscard]] IoError gzip_data_cut_short();
[[nodiscard]] IoError gzip_trailer_cut_short();
[[nodiscard]] IoError malformed_deflate(int inflate_code);

// The member's trailer (CRC-32 and length modulo 2^32, eight bytes) against
// what was inflated.
[[nodiscard]] IoStatus compare_gzip_trailer(std::string_view trailer, std::uint32_t crc, std::uint64_t total);

class GzipReader {
 public:
  enum class Inflation : std::uint8_t { ahead, in_line };
  explicit GzipReader(VerifiedArtifact& artifact, Inflation inflation = Inflation::ahead);
  // Up to n uncompressed bytes; 0 once the member and its trailer are done.
  [[nodiscard]] IoResult<std::size_t> read(char* buffer, std::size_t n);

 private:
  [[nodiscard]] IoStatus check_trailer();

  VerifiedArtifact& artifact_;
  RawInflater inflater_;
  std::string input_;
  std::size_t input_filled_ = 0;
  std::size_t input_used_ = 0;
  Crc32 crc_;
  std::uint64_t total_ = 0;
  bool finished_ = false;
  std::unique_ptr<InflatePipeline> pipeline_;
};

}  // namespace vss::archive
