/*
 * Decides whether a client is sent to the candidate by comparing a hash-derived bucket with the
 * share in force. GetsCandidate joins the parts: candidate path first, then the prefix list, then
 * RolloutBucket against ShareAt. ShareAt and NextStep both search the schedule through StepAfter,
 * which needs the steps in ascending time order.
 */
#include "rollout/RolloutRule.h"

#include <algorithm>

namespace zv {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t FnvStep(uint64_t hash, uint8_t byte) { return (hash ^ byte) * kFnvPrime; }

uint64_t Fmix64(uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb93fd2cc3f5bULL;
  hash ^= hash >> 33;
  return hash;
}

// The first step after `now`.
TRolloutSchedule::const_iterator StepAfter(const TRolloutSchedule& schedule,
                                           std::chrono::sys_seconds now) {
  // A step exactly at `now` counts as past: with steps at 100 and 200, `now` = 100 finds the one
  // at 200.
  return std::upper_bound(
      schedule.begin(), schedule.end(), now,
      [](std::chrono::sys_seconds at, const TRolloutStep& step) { return at < step.Time; });
}

}  // namespace

std::chrono::sys_seconds RolloutClock() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

uint32_t RolloutBucket(const TAddressBytes& client, std::string_view candidateVersion) {
  uint64_t hash = kFnvOffsetBasis;
  for (const uint8_t byte : client) hash = FnvStep(hash, byte);
  for (const char c : candidateVersion) hash = FnvStep(hash, static_cast<uint8_t>(c));
  // Widened before multiplying, since 64 bits would lose the high part that is the result: a hash
  // of 2^63 gives 5,000.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(Fmix64(hash)) * kWholeShare;
  return static_cast<uint32_t>(scaled >> 64);
}

uint32_t ShareAt(const TRolloutSettings& rollout, std::chrono::sys_seconds now) {
  const auto after = StepAfter(rollout.Schedule, now);
  // An empty schedule also lands on begin(), so std::prev is reached only when an earlier step
  // exists.
  return after == rollout.Schedule.begin() ? rollout.Share : std::prev(after)->Share;
}

std::optional<std::chrono::sys_seconds> NextStep(const TRolloutSettings& rollout,
                                                 std::chrono::sys_seconds now) {
  const auto after = StepAfter(rollout.Schedule, now);
  if (after == rollout.Schedule.end()) return std::nullopt;
  return after->Time;
}

bool ReachesNobody(const TRolloutSettings& rollout) {
  // Steps already past count too, so one nonzero step gives false even after a later step to 0.
  return rollout.CandidatePath.empty() ||
         (rollout.First.empty() && rollout.Share == 0 &&
          std::all_of(rollout.Schedule.begin(), rollout.Schedule.end(),
                      [](const TRolloutStep& step) { return step.Share == 0; }));
}

bool GetsCandidate(const TRolloutSettings& rollout, const TAddressBytes& client,
                   std::chrono::sys_seconds now) {
  if (rollout.CandidatePath.empty()) return false;
  if (PrefixesContain(rollout.First, client)) return true;
  // Strictly below, so share 0 excludes even bucket 0.
  return RolloutBucket(client, rollout.CandidateVersion) < ShareAt(rollout, now);
}

}  // namespace zv
