/*
 * Runs one gzip member's DEFLATE data through two threads. On the caller's thread, submit_through
 * reads artifact blocks and queues them. run_worker takes each block, checks it against its
 * digest, inflates it into 64 KiB pieces and queues them, and read hands those pieces out. The two
 * queues, the spare buffers and stopping_ are shared under mutex_; every other field belongs to
 * one thread. New blocks are submitted only when read first sees a piece from a higher block, so
 * what the caller's thread reads follows from block indices alone.
 */
#include "archive/inflate_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "archive/gzip_reader.hpp"
#include "archive/raw_inflate.hpp"
#include "setup_core/digest/crc32.hpp"

namespace vss::archive {
namespace {

// Blocks read ahead of the one whose output is being consumed.
constexpr std::uint64_t kBlocksAhead = 4;
// Inflated bytes per piece, and pieces the worker may hold ready.
constexpr std::size_t kPieceSize = 65536;
// At most this many pieces wait in pieces_; put_piece blocks the worker beyond that, which bounds
// queued output at 16 × 64 KiB = 1 MiB.
constexpr std::size_t kPiecesQueued = 16;

}  // namespace

std::unique_ptr<InflatePipeline> InflatePipeline::start(VerifiedArtifact& artifact) {
  std::unique_ptr<InflatePipeline> pipeline(new InflatePipeline(artifact));
  try {
    // The worker starts before any block is queued and waits in take_block; the raw pointer stays
    // valid because the destructor joins the thread before the object goes.
    pipeline->worker_ = std::thread([raw = pipeline.get()] { raw->run_worker(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  // The bound is inclusive: blocks next_block_ through next_block_ + 4, five in all, are queued
  // before the first read.
  pipeline->submit_through(pipeline->next_block_ + kBlocksAhead);
  return pipeline;
}

// The first block is the one holding the read position: with block size B, position 2B + 10 starts
// at block 2, and submit_through gives it a skip of 10.
InflatePipeline::InflatePipeline(VerifiedArtifact& artifact)
    : artifact_(artifact), next_block_(artifact.read_position / kArtifactBlockSize) {}

InflatePipeline::~InflatePipeline() {
  {
    // stopping_ is set under the lock so no wait predicate can miss it; both condition variables
    // the worker waits on are woken, then the join keeps the worker from touching a freed
    // pipeline.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  blocks_ready_.notify_all();
  pieces_space_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void InflatePipeline::submit_through(std::uint64_t through) {
  while (!submitting_done_ && next_block_ <= through) {
    Block block;
    block.index = next_block_;
    {
      std::lock_guard lock(mutex_);
      if (!spare_blocks_.empty()) {
        block.bytes = std::move(spare_blocks_.back());
        spare_blocks_.pop_back();
      }
    }
    const std::uint64_t block_start = block.index * kArtifactBlockSize;
    // One digest was kept per block of the verified length.
    if (block.index >= artifact_.block_digests.size()) {
      block.past_end = true;
    } else if (auto budget = check_artifact_budget(artifact_); !budget) {
      block.error = std::move(budget.error());
    } else if (artifact_.cached_block == block.index) {
      // The block the gzip header was read from, already compared.
      block.bytes = artifact_.block_buffer;
      block.verified = true;
    } else if (auto loaded = load_artifact_block(artifact_, block.index, block.bytes); !loaded) {
      block.error = std::move(loaded.error());
    }
    // The skip is clamped to the block's size so it never points past the bytes that were actually
    // loaded.
    if (artifact_.read_position > block_start) {
      block.skip = static_cast<std::size_t>(std::min<std::uint64_t>(artifact_.read_position - block_start,
                                                                    block.bytes.size()));
    }
    // Nothing after an error or the end is ever needed.
    submitting_done_ = block.past_end || block.error.has_value();
    ++next_block_;
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
    }
    blocks_ready_.notify_one();
  }
}

IoResult<std::size_t> InflatePipeline::read(char* buffer, std::size_t n) {
  if (failed_) return std::unexpected(*failed_);
  if (n == 0 || finished_) return 0;
  // This loops because mark pieces carry no bytes: each is taken and passed over until one with
  // output, an error or the last piece arrives.
  while (current_used_ == current_.length) {
    if (current_.last) {
      finished_ = true;
      return 0;
    }
    Piece next;
    {
      std::unique_lock lock(mutex_);
      pieces_ready_.wait(lock, [this] { return !pieces_.empty(); });
      next = std::move(pieces_.front());
      pieces_.pop_front();
      // Only full-room buffers go back to the worker; marks, errors and the default current_ hold
      // empty strings.
      if (current_.bytes.size() == kPieceSize) spare_pieces_.push_back(std::move(current_.bytes));
    }
    pieces_space_.notify_one();
    if (next.error) {
      // The worker has stopped; every later read fails the same way.
      failed_ = std::move(next.error);
      return std::unexpected(*failed_);
    }
    // The first piece from a new block moves the window: seeing block 7 queues blocks through 11.
    // Mark pieces carry their block index, so a block that inflated to nothing still advances it.
    if (!highest_seen_ || next.block > *highest_seen_) {
      highest_seen_ = next.block;
      submit_through(next.block + kBlocksAhead);
    }
    current_ = std::move(next);
    current_used_ = 0;
  }
  const std::size_t count = std::min(n, current_.length - current_used_);
  std::memcpy(buffer, current_.bytes.data() + current_used_, count);
  current_used_ += count;
  return count;
}

IoStatus InflatePipeline::check_block(const Block& block) const {
  if (block.error) return std::unexpected(*block.error);
  if (block.past_end) return std::unexpected(gzip_data_cut_short());
  if (block.verified) return {};
  return check_artifact_block(artifact_.block_digests, block.index, block.bytes);
}

std::optional<InflatePipeline::Block> InflatePipeline::take_block() {
  std::unique_lock lock(mutex_);
  blocks_ready_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
  if (stopping_) return std::nullopt;
  Block block = std::move(blocks_.front());
  blocks_.pop_front();
  return block;
}

bool InflatePipeline::put_piece(Piece piece) {
  {
    std::unique_lock lock(mutex_);
    pieces_space_.wait(lock, [this] { return stopping_ || pieces_.size() < kPiecesQueued; });
    if (stopping_) return false;
    pieces_.push_back(std::move(piece));
  }
  pieces_ready_.notify_one();
  return true;
}

IoStatus InflatePipeline::check_trailer(const char* rest, std::size_t rest_size, std::uint32_t crc,
                                        std::uint64_t total) {
  char trailer[8];
  // The eight trailer bytes may start in the rest of the block where the stream ended and run into
  // the next ones, e.g. 3 here and 5 from the next block after its skip.
  std::size_t have = std::min(rest_size, sizeof trailer);
  std::memcpy(trailer, rest, have);
  while (have < sizeof trailer) {
    auto block = take_block();
    if (!block || block->past_end) return std::unexpected(gzip_trailer_cut_short());
    if (auto good = check_block(*block); !good) return good;
    const std::size_t take = std::min(block->bytes.size() - block->skip, sizeof trailer - have);
    std::memcpy(trailer + have, block->bytes.data() + block->skip, take);
    have += take;
  }
  return compare_gzip_trailer(std::string_view(trailer, sizeof trailer), crc, total);
}

std::string InflatePipeline::take_spare_piece() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_pieces_.empty()) {
      std::string bytes = std::move(spare_pieces_.back());
      spare_pieces_.pop_back();
      return bytes;
    }
  }
  return std::string(kPieceSize, '\0');
}

void InflatePipeline::give_back_piece(std::string bytes) {
  std::lock_guard lock(mutex_);
  spare_pieces_.push_back(std::move(bytes));
}

void InflatePipeline::give_back_block(std::string bytes) {
  std::lock_guard lock(mutex_);
  spare_blocks_.push_back(std::move(bytes));
}

void InflatePipeline::run_worker() {
  RawInflater inflater;
  Crc32 crc;
  std::uint64_t total = 0;
  for (;;) {
    auto block = take_block();
    if (!block) return;
    // A block that failed to load, lies past the end or does not match its digest ends the worker
    // after one error piece.
    if (auto good = check_block(*block); !good) {
      put_piece(Piece{block->index, false, std::move(good.error()), {}, 0});
      return;
    }
    const char* input = block->bytes.data() + block->skip;
    std::size_t left = block->bytes.size() - block->skip;
    while (left > 0) {
      Piece piece{block->index, false, std::nullopt, take_spare_piece(), 0};
      const InflateStep step = inflater.step(input, left, piece.bytes.data(), piece.bytes.size());
      input += step.consumed;
      left -= step.consumed;
      piece.length = step.produced;
      crc.update(std::string_view(piece.bytes.data(), piece.length));
      total += step.produced;
      if (step.status == InflateStep::Status::error) {
        put_piece(Piece{block->index, false, malformed_deflate(step.code), {}, 0});
        return;
      }
      if (piece.length != 0) {
        if (!put_piece(std::move(piece))) return;
      } else {
        give_back_piece(std::move(piece.bytes));
      }
      if (step.status == InflateStep::Status::stream_end) {
        // The trailer may lie partly in blocks after this one.
        const std::uint64_t index = block->index;
        // This is the worker's last act: one piece carrying either the trailer's error or the last
        // mark, queued after every output piece, so the reader gets all output before the verdict.
        auto trailer = check_trailer(input, left, crc.value(), total);
        if (!trailer) {
          put_piece(Piece{index, false, std::move(trailer.error()), {}, 0});
        } else {
          put_piece(Piece{index, true, std::nullopt, {}, 0});
        }
        return;
      }
    }
    // This block's input is used up; the mark lets the reader ask for more.
    give_back_block(std::move(block->bytes));
    if (!put_piece(Piece{block->index, false, std::nullopt, {}, 0})) return;
  }
}

}  // namespace vss::archive
