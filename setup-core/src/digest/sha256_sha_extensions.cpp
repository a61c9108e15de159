#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "digest/sha256_blocks.hpp"

namespace vss::detail {

namespace {

// The state as the SHA instructions keep it.
struct ShaVectors {
  __m128i abef;
  __m128i cdgh;
};

__attribute__((target("sha,sse4.1,ssse3"))) inline ShaVectors load_state(const std::uint32_t* state) {
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

__attribute__((target("sha,sse4.1,ssse3"))) inline void store_state(const ShaVectors& vectors,
                                                                    std::uint32_t* state) {
  const __m128i feba = _mm_shuffle_epi32(vectors.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(vectors.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

// The SHA instructions keep the state as two vectors, ABEF and CDGH, and run
// two rounds per sha256rnds2; the schedule advances four words per group with
// sha256msg1/sha256msg2. Everything below is unrolled so the sixteen groups
// keep their four message vectors in registers.
__attribute__((target("sha,sse4.1,ssse3")))
void sha256_blocks_sha_extensions(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const auto* k = reinterpret_cast<const __m128i*>(kSha256RoundConstants.data());

  const ShaVectors loaded = load_state(state);
  __m128i abef = loaded.abef;
  __m128i cdgh = loaded.cdgh;

  for (; blocks != 0; --blocks, data += 64) {
    // The rounds outrun the hardware prefetcher on large in-memory inputs;
    // asking for the line 1 KiB ahead keeps them fed. A prefetch never
    // faults, and the address is formed as an integer so it may lie past the
    // input's end.
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(data) + 1024), _MM_HINT_T0);
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i w[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      __m128i msg = _mm_add_epi32(w[group & 3], _mm_loadu_si128(k + group));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      if (group >= 3 && group < 15) {
        // Completes the four schedule words of the next group.
        __m128i& next = w[(group + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[group & 3], w[(group - 1) & 3], 4));
        next = _mm_sha256msg2_epu32(next, w[group & 3]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
      if (group >= 1 && group < 13) {
        __m128i& older = w[(group - 1) & 3];
        older = _mm_sha256msg1_epu32(older, w[group & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  store_state({abef, cdgh}, state);
}

// The rounds of the single-state function, run on both states with each
// group's message; the two chains are independent, so their rounds overlap.
__attribute__((target("sha,sse4.1,ssse3")))
void sha256_two_states_sha_extensions(std::uint32_t* first, std::uint32_t* second, const std::uint8_t* data,
                                      std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const auto* k = reinterpret_cast<const __m128i*>(kSha256RoundConstants.data());
  ShaVectors one = load_state(first);
  ShaVectors two = load_state(second);

  for (; blocks != 0; --blocks, data += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(data) + 1024), _MM_HINT_T0);
    const ShaVectors one_saved = one;
    const ShaVectors two_saved = two;
    __m128i w[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      __m128i msg = _mm_add_epi32(w[group & 3], _mm_loadu_si128(k + group));
      one.cdgh = _mm_sha256rnds2_epu32(one.cdgh, one.abef, msg);
      two.cdgh = _mm_sha256rnds2_epu32(two.cdgh, two.abef, msg);
      if (group >= 3 && group < 15) {
        __m128i& next = w[(group + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[group & 3], w[(group - 1) & 3], 4));
        next = _mm_sha256msg2_epu32(next, w[group & 3]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      one.abef = _mm_sha256rnds2_epu32(one.abef, one.cdgh, msg);
      two.abef = _mm_sha256rnds2_epu32(two.abef, two.cdgh, msg);
      if (group >= 1 && group < 13) {
        __m128i& older = w[(group - 1) & 3];
        older = _mm_sha256msg1_epu32(older, w[group & 3]);
      }
    }
    one.abef = _mm_add_epi32(one.abef, one_saved.abef);
    one.cdgh = _mm_add_epi32(one.cdgh, one_saved.cdgh);
    two.abef = _mm_add_epi32(two.abef, two_saved.abef);
    two.cdgh = _mm_add_epi32(two.cdgh, two_saved.cdgh);
  }
  store_state(one, first);
  store_state(two, second);
}

}  // namespace vss::detail

#endif
