/*
 * Turns the texts of a staged rollout into values and back: percents into basis points, a
 * comma-separated list into steps, a dotted version into its plain form. A schedule is cut at its
 * commas and each step at its first blank; the halves go to ParseIsoTime and ParseSharePercent. A
 * refusal from either passes up through Prefixed, which puts the step's number before the message.
 */
#include "settings/RolloutSettings.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "settings/IsoTime.h"
#include "settings/ServerSettings.h"
#include "settings/SettingsText.h"

namespace zv {
namespace {

using namespace settings_text;

// The whole percent's digits, leading zeros dropped, as a share; over 100 raises.
uint32_t WholeShare(std::string_view text, std::string_view whole) {
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // Tested before the loop, so at most three digits are added up and `number` cannot overflow. 101
  // to 999 pass here and are refused by ParseSharePercent's last test.
  if (whole.size() > 3) Refuse(text, "is more than 100");
  uint32_t number = 0;
  for (const char c : whole) number = number * 10 + static_cast<uint32_t>(c - '0');
  return number * 100;
}

// The next step: a time, blanks, a percent.
TRolloutStep ParseStep(std::string_view text) {
  // Without a blank this is the end of the text, which leaves the percent empty and the step
  // refused.
  const auto blank = std::find_if(text.begin(), text.end(), IsBlank);
  const std::string_view timeText(text.begin(), blank);
  const std::string_view percentText = Trimmed(std::string_view(blank, text.end()));
  if (percentText.empty()) Refuse(text, "is not a time, a blank and a percent");
  return {.Time = ParseIsoTime(timeText), .Share = ParseSharePercent(percentText)};
}

}  // namespace

uint32_t ParseSharePercent(std::string_view text) {
  const std::string_view value = Trimmed(text);
  const size_t point = value.find('.');
  const std::string_view whole = value.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : value.substr(point + 1);
  // "12" and "12." both have an empty fraction; only `point` tells them apart, so the second is
  // refused.
  const bool form = !whole.empty() && AllDigits(whole) &&
                    (point == std::string_view::npos || (!fraction.empty() && AllDigits(fraction)));
  if (!form) Refuse(text, "is not a percent from 0 to 100 with up to two decimals");
  if (fraction.size() > 2) Refuse(text, "has more than two decimals");
  uint32_t share = WholeShare(text, whole);
  // The first decimal counts tens of basis points: "12.5" is 1,200 + 50 = 1,250, and "0.25" is 0 +
  // 20 + 5 = 25.
  if (!fraction.empty()) share += static_cast<uint32_t>(fraction[0] - '0') * 10;
  if (fraction.size() == 2) share += static_cast<uint32_t>(fraction[1] - '0');
  // Compared after the decimals are added, so that "100.01", 10,001, is refused as well.
  if (share > kWholeShare) Refuse(text, "is more than 100");
  return share;
}

std::string SharePercentText(uint32_t share) {
  std::string text = std::to_string(share / 100);
  const uint32_t hundredths = share % 100;
  if (hundredths == 0) return text;
  text += '.';
  // The tenths digit is written even when it is 0: 1,205 gives "12.05", where 1,250 gives "12.5".
  text += static_cast<char>('0' + hundredths / 10);
  if (hundredths % 10 != 0) text += static_cast<char>('0' + hundredths % 10);
  return text;
}

TRolloutSchedule ParseRolloutSchedule(std::string_view text) {
  TRolloutSchedule schedule;
  if (Trimmed(text).empty()) return schedule;
  for (size_t number = 1;; ++number) {
    const size_t comma = text.find(',');
    const std::string_view step = Trimmed(text.substr(0, comma));
    const std::string name = "step " + std::to_string(number);
    if (step.empty()) throw std::invalid_argument(name + " is empty");
    schedule.push_back(Prefixed(name + ": ", [&] { return ParseStep(step); }));
    // `number` counts from 1, so the step just added is at number - 1. Equal times are refused
    // too.
    if (number > 1 && schedule[number - 1].Time <= schedule[number - 2].Time) {
      throw std::invalid_argument(name + " is not after step " + std::to_string(number - 1));
    }
    // After a comma the loop runs again even if nothing follows, so a trailing comma is refused as
    // an empty step.
    if (comma == std::string_view::npos) return schedule;
    text.remove_prefix(comma + 1);
  }
}

std::string RolloutScheduleText(const TRolloutSchedule& schedule) {
  std::string text;
  for (const TRolloutStep& step : schedule) {
    if (!text.empty()) text += ", ";
    text += IsoTimeText(step.Time) + " " + SharePercentText(step.Share);
  }
  return text;
}

std::string CandidateVersionText(std::string_view text) {
  int32_t parts[4] = {};
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    // The fourth part takes all that is left: in "1.2.3.4.5" it is "4.5", which AllDigits refuses.
    const size_t dot = i < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) Refuse(text, "is not four numbers joined by \".\"");
    const std::string_view part = rest.substr(0, dot);
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // AllDigits refuses what from_chars alone would let by, a minus sign or junk after the digits;
    // `error` catches a number beyond 32 bits.
    if (part.empty() || !AllDigits(part) || error != std::errc()) {
      Refuse(text, "is not four numbers joined by \".\"");
    }
    // For the last part `dot` is the size of `rest`, and dot + 1 would reach past its end.
    rest.remove_prefix(std::min(dot + 1, rest.size()));
  }
  return FormatAppVersion(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace zv
