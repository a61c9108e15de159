/*
 * Runs the SHA-256 compression function in plain C++ over a run of whole 64-byte blocks, updating
 * the caller's eight-word state in place. Words are read big-endian, the message schedule is
 * expanded on the fly, and 64 rounds run per block. With zero blocks the state is written back
 * unchanged.
 */
#include <bit>
#include <cstdint>

#include "digest/sha256_blocks.hpp"

namespace vss::detail {
namespace {

// Reads the first byte as most significant, so the result does not depend on host byte order.
inline std::uint32_t load_big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

void sha256_blocks_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (; blocks != 0; --blocks, data += 64) {
    // The schedule is kept as a 16-word window; word t lives at t mod 16.
    std::uint32_t w[16];
    for (int t = 0; t < 16; ++t) w[t] = load_big_endian(data + 4 * t);
    // These are kept so the block's result can be added back onto the state it started from.
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
    for (int t = 0; t < 64; ++t) {
      std::uint32_t word;
      if (t < 16) {
        word = w[t];
      } else {
        const std::uint32_t w15 = w[(t - 15) & 15];
        const std::uint32_t w2 = w[(t - 2) & 15];
        const std::uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
        const std::uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
        // Slot t & 15 held word t-16, so it is both the oldest input and where word t goes. For
        // example, at t=16 the code reads w[0], w[1], w[9] and w[14].
        word = w[t & 15] = w[t & 15] + s0 + w[(t - 7) & 15] + s1;
      }
      const std::uint32_t big_s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + big_s1 + ch + kSha256RoundConstants[t] + word;
      const std::uint32_t big_s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = big_s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    a += a0; b += b0; c += c0; d += d0; e += e0; f += f0; g += g0; h += h0;
  }
  state[0] = a; state[1] = b; state[2] = c; state[3] = d;
  state[4] = e; state[5] = f; state[6] = g; state[7] = h;
}

}  // namespace vss::detail
