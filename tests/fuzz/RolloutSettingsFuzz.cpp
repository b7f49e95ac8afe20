// The rollout's texts, on any bytes the settings file or a command line may hold:
// each read as a percent, a time, a schedule, a version and a list of canary
// prefixes. What reads is in
// range, and what is written of it reads back as the same value; anything else is
// refused with std::invalid_argument only.

#include <stdexcept>
#include <string>

#include "FuzzCheck.h"
#include "settings/IsoTime.h"
#include "settings/RolloutSettings.h"

using namespace zv;

namespace {

void CheckPercent(std::string_view text) {
  uint32_t share = 0;
  try {
    share = ParseSharePercent(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  fuzz::Check(share <= kWholeShare, "a percent is at most 100");
  fuzz::Check(ParseSharePercent(SharePercentText(share)) == share, "a percent reads back");
}

void CheckTime(std::string_view text) {
  std::chrono::sys_seconds time;
  try {
    time = ParseIsoTime(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  fuzz::Check(ParseIsoTime(IsoTimeText(time)) == time, "a time reads back");
}

void CheckSchedule(std::string_view text) {
  TRolloutSchedule schedule;
  try {
    schedule = ParseRolloutSchedule(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  for (size_t i = 0; i < schedule.size(); ++i) {
    fuzz::Check(schedule[i].Share <= kWholeShare, "a step's percent is at most 100");
    fuzz::Check(i == 0 || schedule[i - 1].Time < schedule[i].Time, "steps strictly increase");
  }
  fuzz::Check(ParseRolloutSchedule(RolloutScheduleText(schedule)) == schedule,
              "a schedule reads back");
}

void CheckVersion(std::string_view text) {
  std::string version;
  try {
    version = CandidateVersionText(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  fuzz::Check(CandidateVersionText(version) == version, "a version text stands for itself");
}

void CheckPrefixes(std::string_view text) {
  TAddressPrefixes prefixes;
  try {
    prefixes = ParseAddressPrefixes(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  for (const TAddressPrefix& prefix : prefixes) {
    fuzz::Check(prefix.Length >= 0 && prefix.Length <= 128, "a prefix length fits 128 bits");
    fuzz::Check(PrefixesContain(prefixes, prefix.Bytes), "a prefix holds its own address");
  }
  fuzz::Check(ParseAddressPrefixes(AddressPrefixesText(prefixes)) == prefixes,
              "prefixes read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::InputText(data, size);
  CheckPercent(text);
  CheckTime(text);
  CheckSchedule(text);
  CheckVersion(text);
  CheckPrefixes(text);
  return 0;
}
