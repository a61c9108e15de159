// Inflates one gzip member's DEFLATE data on a second thread while the
// caller writes what came out before, the way a decompressor piped into an
// unpacker works, so that extraction costs about the larger of the two
// rather than their sum.
//
// The caller's thread keeps every system call. It reads the artifact's
// blocks itself, a fixed number ahead of the block whose output it is
// consuming, and hands them over; the worker compares each block with the
// digest taken when the artifact was verified, inflates it, keeps the CRC-32
// and length and checks the trailer. So what the caller's thread does, and in
// which order, follows from the artifact's bytes alone, never from timing.
// A read that fails ahead of need is reported only when the worker reaches
// that block, so blocks past the member's end are read but never matter.
//
// Errors and their texts are those of the inline reader (GzipReader); the
// one difference is that output the stream produced before a bad trailer is
// handed out first and the trailer's error comes with the next read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "setup_core/software/input/io_error.hpp"
#include "setup_core/software/input/verified_artifact.hpp"

namespace vss::archive {

class InflatePipeline {
 public:
  // Starts the worker at the artifact's read position (the first byte of the
  // DEFLATE data). Null when no thread can be started; the caller then
  // inflates inline. The artifact must outlive the pipeline and is read only
  // through it until the pipeline is gone.
  [[nodiscard]] static std::unique_ptr<InflatePipeline> start(VerifiedArtifact& artifact);
  ~InflatePipeline();
  InflatePipeline(const InflatePipeline&) = delete;
  InflatePipeline& operator=(const InflatePipeline&) = delete;

  // Up to n inflated bytes; 0 once the member and its trailer are done.
  [[nodiscard]] IoResult<std::size_t> read(char* buffer, std::size_t n);

 private:
  // One block of the artifact as the caller's thread read it, or why it could
  // not: an error, or the artifact's end.
  struct Block {
    std::uint64_t index = 0;
    std::size_t skip = 0;  // bytes before the read position (first block only)
    bool verified = false;  // already compared with its digest
    bool past_end = false;
    std::optional<IoError> error;
    std::string bytes;
  };
  // What the worker hands back: inflated bytes of a block, the mark that a
  // block's input is used up (no bytes), the member's end, or an error.
  struct Piece {
    std::uint64_t block = 0;
    bool last = false;
    std::optional<IoError> error;
    std::string bytes;       // a whole piece's room, or empty
    std::size_t length = 0;  // inflated bytes at the front of `bytes`
  };

  explicit InflatePipeline(VerifiedArtifact& artifact);

  // Reads and hands over blocks up to index `through` (caller's thread).
  void submit_through(std::uint64_t through);
  void run_worker();
  [[nodiscard]] std::optional<Block> take_block();
  // False when the pipeline is stopping.
  bool put_piece(Piece piece);
  // The trailer's eight bytes after the stream's end, from the rest of the
  // current block and the next ones; then its comparison.
  [[nodiscard]] IoStatus check_trailer(const char* rest, std::size_t rest_size, std::uint32_t crc,
                                       std::uint64_t total);
  [[nodiscard]] IoStatus check_block(const Block& block) const;
  // A piece's room, reused when one was handed back (worker's thread).
  [[nodiscard]] std::string take_spare_piece();
  void give_back_piece(std::string bytes);
  void give_back_block(std::string bytes);

  VerifiedArtifact& artifact_;

  // Caller's thread only.
  std::uint64_t next_block_ = 0;
  bool submitting_done_ = false;
  std::optional<std::uint64_t> highest_seen_;
  Piece current_;
  std::size_t current_used_ = 0;
  bool finished_ = false;
  std::optional<IoError> failed_;

  std::mutex mutex_;
  std::condition_variable blocks_ready_;
  std::condition_variable pieces_ready_;
  std::condition_variable pieces_space_;
  std::deque<Block> blocks_;
  std::deque<Piece> pieces_;
  // Buffers handed back once used, so that neither thread allocates and
  // clears 64 KiB for every block and piece.
  std::vector<std::string> spare_blocks_;
  std::vector<std::string> spare_pieces_;
  bool stopping_ = false;

  std::thread worker_;
};

}  // namespace vss::archive
