// Sixteen MD5 chains in the 512-bit registers of AVX-512F: one lane per message.
// Only this function's code uses AVX-512 instructions (target attributes); the
// caller checks the processor first.

// GCC 12's AVX-512 headers start some results from a deliberately undefined
// register, which its own flow analysis then reports (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstring>
#include <utility>

#include "digest/Md5Kernels.h"

namespace zv::md5 {
namespace {

#define ZV_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// Word w of every lane's block `offset` into its data, in x[w]: the 16x16
// transpose of the sixteen 64-byte blocks, by 32-bit, 64-bit and 128-bit swaps.
ZV_AVX512 void LoadWords(__m512i (&x)[16], const uint8_t* const* data, size_t offset) {
  __m512i r[16];
#pragma GCC unroll 16
  for (size_t lane = 0; lane < 16; ++lane) r[lane] = _mm512_loadu_si512(data[lane] + offset);
  __m512i t[16];
#pragma GCC unroll 16
  for (size_t k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // u[4k + m]: in its 128-bit chunk q, word 4q + m of lanes 4k .. 4k + 3.
  __m512i u[16];
#pragma GCC unroll 16
  for (size_t k = 0; k < 4; ++k) {
    u[4 * k] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
#pragma GCC unroll 16
  for (size_t m = 0; m < 4; ++m) {
    const __m512i low = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
    const __m512i high = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
    const __m512i low2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
    const __m512i high2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
    x[m] = _mm512_shuffle_i32x4(low, low2, 0x88);
    x[4 + m] = _mm512_shuffle_i32x4(low, low2, 0xDD);
    x[8 + m] = _mm512_shuffle_i32x4(high, high2, 0x88);
    x[12 + m] = _mm512_shuffle_i32x4(high, high2, 0xDD);
  }
}

// Keeps `value` from being merged into later sums: the compiler would otherwise
// reorder a + (f + k) into (a + k) + f's late partner and lengthen the chain.
ZV_AVX512 __m512i Settled(__m512i value) {
  asm("" : "+v"(value));
  return value;
}

// One step for every group: a = b + ((a + f(b, c, d) + T[i] + X[k]) <<< s), where
// v holds a, b, c, d turned by the step number, so no words move between steps.
// Only f waits for the step before; the groups are independent chains that the
// processor overlaps.
template <int Step, size_t Groups>
ZV_AVX512 void DoStep(__m512i (&v)[Groups][4], const __m512i (&x)[Groups][16]) {
  // Named constants: an unoptimised build passes these to the instructions as
  // written, and they must be immediates.
  constexpr int kTable = TruthTable(Step);
  constexpr int kTurn = Rotation(Step);
  const __m512i t = _mm512_set1_epi32(static_cast<int>(kRoundConstants[Step]));
#pragma GCC unroll 4
  for (size_t g = 0; g < Groups; ++g) {
    __m512i& a = v[g][(64 - Step) % 4];
    const __m512i b = v[g][(65 - Step) % 4];
    const __m512i c = v[g][(66 - Step) % 4];
    const __m512i d = v[g][(67 - Step) % 4];
    const __m512i early =
        Settled(_mm512_add_epi32(a, _mm512_add_epi32(x[g][MessageWord(Step)], t)));
    const __m512i f = _mm512_ternarylogic_epi32(b, c, d, kTable);
    a = _mm512_add_epi32(b, _mm512_rol_epi32(_mm512_add_epi32(f, early), kTurn));
  }
}

template <size_t Groups, size_t... Steps>
ZV_AVX512 void AllSteps(__m512i (&v)[Groups][4], const __m512i (&x)[Groups][16],
                        std::index_sequence<Steps...>) {
  (DoStep<Steps, Groups>(v, x), ...);
}

}  // namespace

__attribute__((target("avx512f"))) void Md5BlocksAvx512(TLaneWords& words,
                                                        const uint8_t* const* data, size_t blocks,
                                                        uint64_t live) {
  constexpr size_t kGroups = kAvx512Lanes / 16;
  uint32_t* const rows[4] = {words.A, words.B, words.C, words.D};
  __m512i v[kGroups][4];
  for (size_t g = 0; g < kGroups; ++g) {
    for (size_t w = 0; w < 4; ++w) v[g][w] = _mm512_load_si512(rows[w] + 16 * g);
  }
  for (size_t block = 0; block < blocks; ++block) {
    __m512i x[kGroups][16];
    for (size_t g = 0; g < kGroups; ++g) LoadWords(x[g], data + 16 * g, block * kBlockSize);
    __m512i before[kGroups][4];
    std::memcpy(before, v, sizeof v);
    AllSteps<kGroups>(v, x, std::make_index_sequence<64>());
    for (size_t g = 0; g < kGroups; ++g) {
      for (size_t w = 0; w < 4; ++w) v[g][w] = _mm512_add_epi32(v[g][w], before[g][w]);
    }
  }
  for (size_t g = 0; g < kGroups; ++g) {
    const auto mask = static_cast<__mmask16>(live >> (16 * g));
    for (size_t w = 0; w < 4; ++w) _mm512_mask_storeu_epi32(rows[w] + 16 * g, mask, v[g][w]);
  }
}

}  // namespace zv::md5
