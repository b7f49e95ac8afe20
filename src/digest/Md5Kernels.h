#pragma once

// The MD5 compression function (RFC 1321, section 3.4) over many messages at
// once, one message per lane of a vector register. Used by TMd5Lanes only.
//
// Each kernel is compiled for its instruction set alone (function target
// attributes), so the rest of the program stays generic x86-64; a kernel may be
// called only where Md5KernelRuns says the processor has what it needs.
// Stateless; any thread.

#include <cstddef>
#include <cstdint>

namespace zv::md5 {

// Lanes per path: groups of one register's width each. One chain's step waits
// on four dependent operations, each of which takes two cycles on this class of
// processor; a second (AVX-512) or third (AVX2) independent group fills that
// time, as measured: 5.3 -> 10.7 GB/s for AVX-512, 1.9 -> 5.3 GB/s for AVX2 per
// core. More groups than that gain nothing and hold more files open.
constexpr size_t kAvx512Lanes = 32;
constexpr size_t kAvx2Lanes = 24;
constexpr size_t kMaxLanes = kAvx512Lanes;
constexpr size_t kBlockSize = 64;

// The chaining words of every lane, one array per word so that a vector load
// takes the same word of all lanes.
struct alignas(64) TLaneWords {
  uint32_t A[kMaxLanes];
  uint32_t B[kMaxLanes];
  uint32_t C[kMaxLanes];
  uint32_t D[kMaxLanes];
};

// Hashes `blocks` 64-byte blocks of every lane, from data[lane] on. Every pointer
// must be readable for blocks * 64 bytes, even for a lane that is not in `live`
// (a bit per lane); only the lanes in `live` have their words changed.
using TKernel = void (*)(TLaneWords& words, const uint8_t* const* data, size_t blocks,
                         uint64_t live);

void Md5BlocksAvx512(TLaneWords& words, const uint8_t* const* data, size_t blocks, uint64_t live);
void Md5BlocksAvx2(TLaneWords& words, const uint8_t* const* data, size_t blocks, uint64_t live);

// Step i (0..63) of the compression function: the additive constant T[i + 1],
// the message word it takes, its left rotation, and its boolean function as the
// truth table of (b, c, d) that AVX-512's ternary logic takes: F = (b & c) | (~b & d),
// G = (b & d) | (c & ~d), H = b ^ c ^ d, I = c ^ (b | ~d).
inline constexpr uint32_t kRoundConstants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int MessageWord(int step) {
  switch (step / 16) {
    case 0:
      return step;
    case 1:
      return (5 * step + 1) % 16;
    case 2:
      return (3 * step + 5) % 16;
    default:
      return 7 * step % 16;
  }
}

constexpr int Rotation(int step) {
  constexpr int kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  return kShifts[step / 16][step % 4];
}

constexpr int TruthTable(int step) {
  constexpr int kTables[4] = {0xCA, 0xE4, 0x96, 0x39};
  return kTables[step / 16];
}

// The initial chaining words of every digest.
inline constexpr uint32_t kInitialWords[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

}  // namespace zv::md5
