// Sixteen MD5 chains in the 512-bit registers of AVX-512F: one lane per message.
// Only this function's code uses AVX-512 instructions (target attributes); the
// caller checks the processor first.

// GCC 12's AVX-512 headers start some results from a deliberately undefined
// register, which its own flow analysis then reports (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <utility>

#include "platform/Md5Kernels.h"

namespace zv::md5 {
namespace {

#define ZV_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// Word w of every lane's block `offset` into its data, in x[w]: the 16x16
// transpose of the sixteen 64-byte blocks, by 32-bit, 64-bit and 128-bit swaps.
ZV_AVX512 void LoadWords(__m512i (&x)[16], const uint8_t* const* data, size_t offset) {
  __m512i r[16];
  for (int lane = 0; lane < 16; ++lane) r[lane] = _mm512_loadu_si512(data[lane] + offset);
  __m512i t[16];
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // u[4k + m]: in its 128-bit chunk q, word 4q + m of lanes 4k .. 4k + 3.
  __m512i u[16];
  for (int k = 0; k < 4; ++k) {
    u[4 * k] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  for (int m = 0; m < 4; ++m) {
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

// One step: a = b + ((a + f(b, c, d) + T[i] + X[k]) <<< s), where v holds a, b, c,
// d turned by the step number, so no words move between steps.
template <int Step>
ZV_AVX512 void DoStep(__m512i (&v)[4], const __m512i (&x)[16]) {
  __m512i& a = v[(64 - Step) % 4];
  const __m512i b = v[(65 - Step) % 4];
  const __m512i c = v[(66 - Step) % 4];
  const __m512i d = v[(67 - Step) % 4];
  const __m512i f = _mm512_ternarylogic_epi32(b, c, d, TruthTable(Step));
  const __m512i kx = _mm512_add_epi32(x[MessageWord(Step)],
                                      _mm512_set1_epi32(static_cast<int>(kRoundConstants[Step])));
  const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(a, f), kx);
  a = _mm512_add_epi32(b, _mm512_rol_epi32(sum, Rotation(Step)));
}

template <size_t... Steps>
ZV_AVX512 void AllSteps(__m512i (&v)[4], const __m512i (&x)[16], std::index_sequence<Steps...>) {
  (DoStep<Steps>(v, x), ...);
}

}  // namespace

__attribute__((target("avx512f"))) void Md5BlocksAvx512(TLaneWords& words,
                                                        const uint8_t* const* data, size_t blocks,
                                                        uint32_t live) {
  __m512i v[4] = {_mm512_load_si512(words.A), _mm512_load_si512(words.B),
                  _mm512_load_si512(words.C), _mm512_load_si512(words.D)};
  for (size_t block = 0; block < blocks; ++block) {
    __m512i x[16];
    LoadWords(x, data, block * kBlockSize);
    const __m512i before[4] = {v[0], v[1], v[2], v[3]};
    AllSteps(v, x, std::make_index_sequence<64>());
    for (int i = 0; i < 4; ++i) v[i] = _mm512_add_epi32(v[i], before[i]);
  }
  const auto mask = static_cast<__mmask16>(live);
  _mm512_mask_store_epi32(words.A, mask, v[0]);
  _mm512_mask_store_epi32(words.B, mask, v[1]);
  _mm512_mask_store_epi32(words.C, mask, v[2]);
  _mm512_mask_store_epi32(words.D, mask, v[3]);
}

}  // namespace zv::md5
