#pragma once

// Which release a client gets while a rollout runs: the candidate or the current
// one. The answer is a pure function of the client's address, the rollout's
// settings and the time, so every replica with the same settings gives every
// client the same answer, with no shared state and nothing on disk; raising the
// share only adds clients, and a new candidate version draws a new order.
//
// The bucket of a client, which every replica computes exactly so (0 to 9,999):
//   1. h = 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3)
//      over the 16 address bytes (an IPv4 address as IPv4-mapped ::ffff:a.b.c.d,
//      as TAddressBytes holds it) and then the bytes of the candidate's version
//      text ("2.1.0.0", no terminating zero);
//   2. h = fmix64(h), MurmurHash3's finaliser: h ^= h >> 33;
//      h *= 0xff51afd7ed558ccd; h ^= h >> 33; h *= 0xc4ceb93fd2cc3f5b; h ^= h >> 33
//      (products modulo 2^64);
//   3. bucket = (h * 10,000) >> 64, the product taken on 128 bits, which spreads
//      the 2^64 values evenly (no modulo bias worth the name).
// A client gets the candidate when it is inside RolloutFirst, or when its bucket is
// below the share in force (in basis points): at 5 % buckets 0 to 499.
//
// Pure functions over values; thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/AddressPrefix.h"
#include "settings/RolloutSettings.h"

namespace zv {

// Times are whole seconds since the epoch, as the schedule's steps are: they
// reach the year 9999, beyond what the system clock's nanoseconds can hold.
// Now, to the second.
std::chrono::sys_seconds RolloutClock();

// The client's place in the order of `candidateVersion`'s rollout, 0 to 9,999.
uint32_t RolloutBucket(const TAddressBytes& client, std::string_view candidateVersion);

// The share in force at `now`, in basis points: the last schedule step whose time
// is at or before `now`, else the rollout's own share.
uint32_t ShareAt(const TRolloutSettings& rollout, std::chrono::sys_seconds now);

// The time of the first schedule step after `now`; nullopt when none is left.
std::optional<std::chrono::sys_seconds> NextStep(const TRolloutSettings& rollout,
                                                 std::chrono::sys_seconds now);

// Whether the rollout sends no client to the candidate, now or at any step: a
// halt, which needs no candidate list.
bool ReachesNobody(const TRolloutSettings& rollout);

// Whether `client` gets the candidate at `now`: never without a candidate folder;
// always inside RolloutFirst; else when its bucket is below ShareAt(now).
bool GetsCandidate(const TRolloutSettings& rollout, const TAddressBytes& client,
                   std::chrono::sys_seconds now);

}  // namespace zv
