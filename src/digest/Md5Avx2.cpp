// Eight MD5 chains in the 256-bit registers of AVX2: one lane per message. Only
// this function's code uses AVX2 instructions (target attributes); the caller
// checks the processor first.

#include <immintrin.h>

#include <cstring>
#include <utility>

#include "digest/Md5Kernels.h"

namespace zv::md5 {
namespace {

#define ZV_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The 8x8 transpose of r by 32-bit, 64-bit and 128-bit swaps: x[w] = word w of
// every row.
ZV_AVX2 void Transpose(__m256i (&r)[8], __m256i* x) {
  __m256i t[8];
#pragma GCC unroll 16
  for (size_t k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // u[4k + m]: in its 128-bit half q, word 4q + m of rows 4k .. 4k + 3.
  __m256i u[8];
#pragma GCC unroll 16
  for (size_t k = 0; k < 2; ++k) {
    u[4 * k] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
#pragma GCC unroll 16
  for (size_t m = 0; m < 4; ++m) {
    x[m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
    x[4 + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
  }
}

ZV_AVX2 void LoadWords(__m256i (&x)[16], const uint8_t* const* data, size_t offset) {
  for (size_t half = 0; half < 2; ++half) {
    __m256i r[8];
#pragma GCC unroll 16
    for (size_t lane = 0; lane < 8; ++lane) {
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

// Keeps `value` from being merged into later sums: the compiler would otherwise
// reorder the additions and put more of them after f, on the chain.
ZV_AVX2 __m256i Settled(__m256i value) {
  asm("" : "+x"(value));
  return value;
}

// One step for every group: a = b + ((a + f(b, c, d) + T[i] + X[k]) <<< s), where
// v holds a, b, c, d turned by the step number, so no words move between steps.
// Only f waits for the step before; the groups are independent chains that the
// processor overlaps.
template <int Step, size_t Groups>
ZV_AVX2 void DoStep(__m256i (&v)[Groups][4], const __m256i (&x)[Groups][16]) {
  const __m256i t = _mm256_set1_epi32(static_cast<int>(kRoundConstants[Step]));
  constexpr int kShift = Rotation(Step);
#pragma GCC unroll 4
  for (size_t g = 0; g < Groups; ++g) {
    __m256i& a = v[g][(64 - Step) % 4];
    const __m256i b = v[g][(65 - Step) % 4];
    const __m256i c = v[g][(66 - Step) % 4];
    const __m256i d = v[g][(67 - Step) % 4];
    const __m256i early =
        Settled(_mm256_add_epi32(a, _mm256_add_epi32(x[g][MessageWord(Step)], t)));
    const __m256i sum = _mm256_add_epi32(Logic<TruthTable(Step)>(b, c, d), early);
    const __m256i turned =
        _mm256_or_si256(_mm256_slli_epi32(sum, kShift), _mm256_srli_epi32(sum, 32 - kShift));
    a = _mm256_add_epi32(b, turned);
  }
}

template <size_t Groups, size_t... Steps>
ZV_AVX2 void AllSteps(__m256i (&v)[Groups][4], const __m256i (&x)[Groups][16],
                      std::index_sequence<Steps...>) {
  (DoStep<Steps, Groups>(v, x), ...);
}

ZV_AVX2 __m256i LoadWords(const uint32_t* from) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(from));
}

ZV_AVX2 void StoreLive(uint32_t* to, __m256i mask, __m256i value) {
  _mm256_maskstore_epi32(reinterpret_cast<int*>(to), mask, value);
}

}  // namespace

__attribute__((target("avx2"))) void Md5BlocksAvx2(TLaneWords& words, const uint8_t* const* data,
                                                   size_t blocks, uint64_t live) {
  constexpr size_t kGroups = kAvx2Lanes / 8;
  uint32_t* const rows[4] = {words.A, words.B, words.C, words.D};
  __m256i v[kGroups][4];
  for (size_t g = 0; g < kGroups; ++g) {
    for (size_t w = 0; w < 4; ++w) v[g][w] = LoadWords(rows[w] + 8 * g);
  }
  for (size_t block = 0; block < blocks; ++block) {
    __m256i x[kGroups][16];
    for (size_t g = 0; g < kGroups; ++g) LoadWords(x[g], data + 8 * g, block * kBlockSize);
    __m256i before[kGroups][4];
    std::memcpy(before, v, sizeof v);
    AllSteps<kGroups>(v, x, std::make_index_sequence<64>());
    for (size_t g = 0; g < kGroups; ++g) {
      for (size_t w = 0; w < 4; ++w) v[g][w] = _mm256_add_epi32(v[g][w], before[g][w]);
    }
  }
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  for (size_t g = 0; g < kGroups; ++g) {
    const auto groupLive = static_cast<int>((live >> (8 * g)) & 0xFF);
    const __m256i mask =
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(groupLive), bits), bits);
    for (size_t w = 0; w < 4; ++w) StoreLive(rows[w] + 8 * g, mask, v[g][w]);
  }
}

}  // namespace zv::md5
