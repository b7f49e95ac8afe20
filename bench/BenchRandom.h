#pragma once

// A small, fast, seeded generator for benchmark fixtures: the same seed makes the
// same files on every machine. Not for anything that needs real randomness.

#include <cstdint>

namespace zv::bench {

class TRandom {
 public:
  explicit TRandom(uint64_t seed) : State(seed | 1) {}

  // xorshift64
  uint64_t Next() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return State;
  }

 private:
  uint64_t State;
};

}  // namespace zv::bench
