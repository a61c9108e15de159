/*
 * Implements a streaming SHA-256 that buffers partial 64-byte blocks and compresses whole blocks
 * through a block function chosen at run time. It uses the x86-64 SHA-extension code when CPUID
 * reports it, and portable code otherwise. The choice is cached in g_engine on first use, and
 * sha256_force_engine can override it. update_both hashes the same data into two hashers, pairing
 * them in one call when the extension engine is active and both are block-aligned. finish pads the
 * message, emits the big-endian digest and resets the hasher.
 */
#include "setup_core/digest/sha256.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "digest/sha256_blocks.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vss {
namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// 0 until the first block is hashed, then the engine for the rest of the
// process. Recomputing it races harmlessly: every thread finds the same value.
constexpr std::uint8_t kEngineUnknown = 0;
constexpr std::uint8_t kEnginePortable = 1;
constexpr std::uint8_t kEngineExtensions = 2;
std::atomic<std::uint8_t> g_engine{kEngineUnknown};

// Requires SSE2, SSSE3 and SSE4.1 from CPUID leaf 1 along with the SHA flag at leaf 7, EBX bit 29;
// an unavailable leaf counts as no support.
bool processor_has_sha_extensions() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sse2 = (edx & (1u << 26)) != 0;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return sha && sse2 && ssse3 && sse41;
#else
  return false;
#endif
}

// Detection runs once per process; forcing an engine changes g_engine, not this answer.
std::uint8_t detected_engine() {
  static const bool available = processor_has_sha_extensions();
  return available ? kEngineExtensions : kEnginePortable;
}

detail::Sha256BlockFunction block_function() {
  std::uint8_t engine = g_engine.load(std::memory_order_relaxed);
  if (engine == kEngineUnknown) {
    engine = detected_engine();
    g_engine.store(engine, std::memory_order_relaxed);
  }
#if defined(__x86_64__)
  if (engine == kEngineExtensions) return detail::sha256_blocks_sha_extensions;
#endif
  return detail::sha256_blocks_portable;
}

// nullptr means no paired path; it is returned unless the active engine is the extension one.
detail::Sha256TwoStateFunction two_state_function() {
#if defined(__x86_64__)
  if (block_function() == detail::sha256_blocks_sha_extensions) return detail::sha256_two_states_sha_extensions;
#endif
  return nullptr;
}

}  // namespace

Sha256::Sha256() : state_(kInitialState), buffer_{} {}

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const detail::Sha256BlockFunction blocks = block_function();
  total_ += size;
  // A partial block is completed first. For example, with 40 bytes buffered and 100 given, 24
  // finish the block, one whole block of the remaining 76 is hashed directly, and 12 are buffered.
  if (buffered_ != 0) {
    const std::size_t take = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    if (buffered_ < buffer_.size()) return;
    blocks(state_.data(), buffer_.data(), 1);
    buffered_ = 0;
  }
  const std::size_t whole = size / 64;
  if (whole != 0) {
    blocks(state_.data(), bytes, whole);
    bytes += whole * 64;
    size -= whole * 64;
  }
  if (size != 0) {
    std::memcpy(buffer_.data(), bytes, size);
    buffered_ = size;
  }
}

void Sha256::update_both(Sha256& first, Sha256& second, const void* data, std::size_t size) {
  const detail::Sha256TwoStateFunction both = two_state_function();
  const std::size_t whole = size / 64;
  // The paired function takes only whole blocks from the start of data. So if either hasher holds
  // buffered bytes, or data is shorter than a block, it all goes through two ordinary updates.
  if (both == nullptr || first.buffered_ != 0 || second.buffered_ != 0 || whole == 0) {
    first.update(data, size);
    second.update(data, size);
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  both(first.state_.data(), second.state_.data(), bytes, whole);
  // total_ is advanced by hand because the paired call bypasses update.
  first.total_ += whole * 64;
  second.total_ += whole * 64;
  first.update(bytes + whole * 64, size - whole * 64);
  second.update(bytes + whole * 64, size - whole * 64);
}

Sha256Digest Sha256::finish() {
  const detail::Sha256BlockFunction blocks = block_function();
  const std::uint64_t bit_length = total_ * 8;
  buffer_[buffered_++] = 0x80;
  // Fewer than 8 bytes are left for the length after the 0x80 marker, so padding needs one more
  // block; 55 buffered data bytes still fit, 56 do not.
  if (buffered_ > 56) {
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), std::uint8_t{0});
    blocks(state_.data(), buffer_.data(), 1);
    buffered_ = 0;
  }
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.begin() + 56, std::uint8_t{0});
  // The message length in bits goes big-endian into the last 8 bytes.
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
  blocks(state_.data(), buffer_.data(), 1);

  Sha256Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  // The hasher starts over, so a stray second finish() hashes nothing rather
  // than re-padding the old state.
  state_ = kInitialState;
  buffered_ = 0;
  total_ = 0;
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

bool sha256_extensions_available() { return detected_engine() == kEngineExtensions; }

// Forcing extensions on a processor without them returns false and leaves the engine unchanged;
// the portable engine can always be forced.
bool sha256_force_engine(Sha256Engine engine) {
  if (engine == Sha256Engine::sha_extensions) {
    if (!sha256_extensions_available()) return false;
    g_engine.store(kEngineExtensions, std::memory_order_relaxed);
    return true;
  }
  g_engine.store(kEnginePortable, std::memory_order_relaxed);
  return true;
}

std::string hex_lower(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first, so byte 0xa5 becomes "a5".
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace vss
