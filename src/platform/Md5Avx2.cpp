// Eight MD5 chains in the 256-bit registers of AVX2: one lane per message. Only
// this function's code uses AVX2 instructions (target attributes); the caller
// checks the processor first.

#include <immintrin.h>

#include <utility>

#include "platform/Md5Kernels.h"

namespace zv::md5 {
namespace {

#define ZV_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The 8x8 transpose of r by 32-bit, 64-bit and 128-bit swaps: x[w] = word w of
// every row.
ZV_AVX2 void Transpose(__m256i (&r)[8], __m256i* x) {
  __m256i t[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // u[4k + m]: in its 128-bit half q, word 4q + m of rows 4k .. 4k + 3.
  __m256i u[8];
  for (int k = 0; k < 2; ++k) {
    u[4 * k] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    x[m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
    x[4 + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
  }
}

ZV_AVX2 void LoadWords(__m256i (&x)[16], const uint8_t* const* data, size_t offset) {
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int lane = 0; lane < 8; ++lane) {
      r[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[lane] + offset) + half);
    }
    Transpose(r, x + 8 * half);
  }
}

template <int Table>
ZV_AVX2 __m256i Logic(__m256i b, __m256i c, __m256i d) {
  if constexpr (Table == 0xCA)
    return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  if constexpr (Table == 0xE4)
    return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
  if constexpr (Table == 0x96) return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
  if constexpr (Table == 0x39) {
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }
}

// One step: a = b + ((a + f(b, c, d) + T[i] + X[k]) <<< s), where v holds a, b, c,
// d turned by the step number, so no words move between steps.
template <int Step>
ZV_AVX2 void DoStep(__m256i (&v)[4], const __m256i (&x)[16]) {
  __m256i& a = v[(64 - Step) % 4];
  const __m256i b = v[(65 - Step) % 4];
  const __m256i c = v[(66 - Step) % 4];
  const __m256i d = v[(67 - Step) % 4];
  const __m256i f = Logic<TruthTable(Step)>(b, c, d);
  const __m256i kx = _mm256_add_epi32(x[MessageWord(Step)],
                                      _mm256_set1_epi32(static_cast<int>(kRoundConstants[Step])));
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, f), kx);
  constexpr int kShift = Rotation(Step);
  const __m256i turned =
      _mm256_or_si256(_mm256_slli_epi32(sum, kShift), _mm256_srli_epi32(sum, 32 - kShift));
  a = _mm256_add_epi32(b, turned);
}

template <size_t... Steps>
ZV_AVX2 void AllSteps(__m256i (&v)[4], const __m256i (&x)[16], std::index_sequence<Steps...>) {
  (DoStep<Steps>(v, x), ...);
}

ZV_AVX2 __m256i LoadWords(const uint32_t* from) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(from));
}

ZV_AVX2 void StoreLive(uint32_t* to, __m256i mask, __m256i value) {
  _mm256_maskstore_epi32(reinterpret_cast<int*>(to), mask, value);
}

}  // namespace

__attribute__((target("avx2"))) void Md5BlocksAvx2(TLaneWords& words, const uint8_t* const* data,
                                                   size_t blocks, uint32_t live) {
  __m256i v[4] = {LoadWords(words.A), LoadWords(words.B), LoadWords(words.C), LoadWords(words.D)};
  for (size_t block = 0; block < blocks; ++block) {
    __m256i x[16];
    LoadWords(x, data, block * kBlockSize);
    const __m256i before[4] = {v[0], v[1], v[2], v[3]};
    AllSteps(v, x, std::make_index_sequence<64>());
    for (int i = 0; i < 4; ++i) v[i] = _mm256_add_epi32(v[i], before[i]);
  }
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i mask =
      _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(live)), bits), bits);
  StoreLive(words.A, mask, v[0]);
  StoreLive(words.B, mask, v[1]);
  StoreLive(words.C, mask, v[2]);
  StoreLive(words.D, mask, v[3]);
}

}  // namespace zv::md5
