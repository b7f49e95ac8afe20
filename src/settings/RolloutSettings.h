#pragma once

// The settings of a staged rollout, and the rules that turn their texts into
// values: which folder is the candidate release, its
// version, the share of clients that get it (now and at the steps of a
// schedule), and the address prefixes whose clients always get it.
//
// A share is kept in basis points: 10,000 stand for 100 %, so "12.5" is 1,250.
//
// Functions and plain values; thread-safe.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/AddressPrefix.h"

namespace zv {

// 100 % in basis points.
inline constexpr uint32_t kWholeShare = 10'000;

// From `Time` on, the share is `Share`.
struct TRolloutStep {
  std::chrono::sys_seconds Time{};
  uint32_t Share = 0;  // basis points, 0 to kWholeShare
  friend bool operator==(const TRolloutStep&, const TRolloutStep&) = default;
};

// Steps strictly increasing in time.
using TRolloutSchedule = std::vector<TRolloutStep>;

// A percent "0" to "100" with up to two decimals ("12.5", "0.25", "100.00") in
// basis points; blanks around it are ignored. Refused with std::invalid_argument
// quoting the text: empty, a sign, a blank inside, a third decimal, a point with no
// digit before or after it, anything but digits and one point (so no exponent,
// hex or "nan"), or more than 100.
uint32_t ParseSharePercent(std::string_view text);
// The shortest percent text of a share: 1,250 is "12.5", 10,000 is "100", 25 is
// "0.25". ParseSharePercent reads it back as the same share.
std::string SharePercentText(uint32_t share);

// Steps "TIME PERCENT" separated by commas, TIME as ParseIsoTime reads it and
// PERCENT as ParseSharePercent does, one or more blanks between them and any around
// them: "2026-12-14T09:00+08:00 5, 2026-12-15T09:00+08:00 25". An empty or blank
// text is no schedule. Raises std::invalid_argument naming the step ("step 2: …"):
// an empty step, a step without both parts, a bad time or percent, or a step that
// is not after the one before it ("step 2 is not after step 1").
TRolloutSchedule ParseRolloutSchedule(std::string_view text);
// "2026-12-14T01:00:00Z 5, 2026-12-15T01:00:00Z 25": times in UTC, each share as
// SharePercentText writes it. ParseRolloutSchedule reads it back as the same steps.
std::string RolloutScheduleText(const TRolloutSchedule& schedule);

// A version as AppVersion's is given: four decimal numbers joined by "." (each
// fitting a 32-bit signed number), returned as the version text
// ("01.2.3.4" gives "1.2.3.4"). Raises std::invalid_argument quoting the text.
std::string CandidateVersionText(std::string_view text);

// A rollout ready for the decision. A plain value: copy it to hand it over.
struct TRolloutSettings {
  std::string CandidatePath;     // empty: no candidate, every client gets the current release
  std::string CandidateVersion;  // a version text, "1.2.3.4"
  uint32_t Share = 0;            // basis points before the first step of Schedule
  TAddressPrefixes First;        // their clients always get the candidate
  TRolloutSchedule Schedule;
  friend bool operator==(const TRolloutSettings&, const TRolloutSettings&) = default;
};

}  // namespace zv
