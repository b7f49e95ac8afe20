/*
 * Checks the rollout settings from single values up to the whole set. Percents, schedules and
 * versions are first parsed on their own, with exact results or exact refusal messages. The last
 * two tests go through RolloutSettingsFrom, which puts key texts into default settings and then
 * derives the rollout in force, so they also cover defaults and the key name at the head of a
 * message. Shares are whole numbers in hundredths of a percent throughout, which keeps comparisons
 * exact.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "settings/Directives.h"
#include "settings/RolloutSettings.h"
#include "support/Refusal.h"

namespace zv {
namespace {

using namespace std::chrono;

using test::RefusalOf;
using TTexts = std::vector<std::pair<std::string_view, std::string_view>>;

// The rollout that the keys' texts give, as the settings file's reader takes
// them; `appVersion` stands for an empty CandidateVersion.
TRolloutSettings RolloutSettingsFrom(const TTexts& texts, std::string_view appVersion) {
  // Keys that a test leaves out keep their defaults. Each key must be one that DirectiveNamed
  // knows, as its result is dereferenced unchecked. RolloutInForce comes last because it needs to
  // see whether CandidateVersion is still empty after all texts are taken.
  TSettings settings = DefaultSettings();
  for (const auto& [key, text] : texts) TakeText(*DirectiveNamed(key), text, settings);
  return RolloutInForce(settings.Rollout, appVersion);
}

TEST(RolloutSettings, PercentBecomesBasisPoints) {
  // A share is the percent times 100: "12.5" gives 1250 and "0.25" gives 25. Blanks around the
  // number are dropped and leading zeros do not count, so a text of 21 digits may still mean 50
  // percent.
  const std::pair<const char*, uint32_t> cases[] = {
      {"0", 0},
      {"100", 10'000},
      {"12.5", 1'250},
      {"0.25", 25},
      {"100.00", 10'000},
      {"5", 500},
      {" 7.05\t", 705},
      {"007", 700},
      {"99.99", 9'999},
      {"0.0", 0},
      {"000000000000000000050", 5'000},
  };
  for (const auto& [text, share] : cases) EXPECT_EQ(ParseSharePercent(text), share) << text;
}

TEST(RolloutSettings, RefusesAPercentSayingWhy) {
  // Signs, exponents, hex and a bare dot on either side are refused as malformed, although common
  // number parsers take many of them. The 23-digit case is more than 64 bits can hold and must
  // still be reported as more than 100, not wrap round to a small value.
  constexpr char kForm[] = "is not a percent from 0 to 100 with up to two decimals";
  const std::pair<const char*, const char*> cases[] = {
      {"", kForm},
      {"  ", kForm},
      {"-1", kForm},
      {"+5", kForm},
      {"-0", kForm},
      {"1 2", kForm},
      {"12 .5", kForm},
      {"1e2", kForm},
      {"0x10", kForm},
      {"nan", kForm},
      {"inf", kForm},
      {"12.", kForm},
      {".5", kForm},
      {"5%", kForm},
      {"1,5", kForm},
      {"1.2.3", kForm},
      {"12.345", "has more than two decimals"},
      {"0.001", "has more than two decimals"},
      {"100.01", "is more than 100"},
      {"101", "is more than 100"},
      {"1000", "is more than 100"},
      {"99999999999999999999999", "is more than 100"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(RefusalOf([&] { return ParseSharePercent(text); }),
              "\"" + std::string(text) + "\" " + reason);
  }
}

TEST(RolloutSettings, EveryShareIsWrittenShortestAndReadsBack) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "0"}, {1'250, "12.5"}, {25, "0.25"}, {705, "7.05"}, {10'000, "100"}, {1, "0.01"},
  };
  for (const auto& [share, text] : cases) EXPECT_EQ(SharePercentText(share), text);
  // Goes through the whole range including kWholeShare itself. ASSERT_EQ stops at the first
  // mismatch, so one broken rule does not print thousands of failures.
  for (uint32_t share = 0; share <= kWholeShare; ++share) {
    ASSERT_EQ(ParseSharePercent(SharePercentText(share)), share) << SharePercentText(share);
  }
}

TEST(RolloutSettings, ScheduleStepsAreAbsoluteTimes) {
  const sys_days day = 2026y / December / 14;
  EXPECT_EQ(ParseRolloutSchedule(""), TRolloutSchedule{});
  EXPECT_EQ(ParseRolloutSchedule(" \t "), TRolloutSchedule{});
  // 09:00+08:00 is 01:00 UTC, so the steps lie 1, 25 and 49 hours after the start of the day.
  const TRolloutSchedule three = {
      {.Time = day + 1h, .Share = 500},
      {.Time = day + 25h, .Share = 2'500},
      {.Time = day + 49h, .Share = 10'000},
  };
  EXPECT_EQ(ParseRolloutSchedule("2026-12-14T09:00+08:00 5, 2026-12-15T09:00+08:00 25, "
                                 "2026-12-16T09:00+08:00 100"),
            three);
  // The written form has its times in UTC whatever offset was read, so it is the steps that
  // survive the round trip, not the operator's original text.
  EXPECT_EQ(ParseRolloutSchedule(RolloutScheduleText(three)), three);
  EXPECT_EQ(RolloutScheduleText(three),
            "2026-12-14T01:00:00Z 5, 2026-12-15T01:00:00Z 25, 2026-12-16T01:00:00Z 100");
  EXPECT_EQ(ParseRolloutSchedule("\t2026-12-14T01:00Z \t 12.5 "),
            (TRolloutSchedule{{.Time = day + 1h, .Share = 1'250}}));
  // A share may fall again at a later step: that is the operator's call.
  EXPECT_EQ(ParseRolloutSchedule("2026-12-14T01:00Z 50,2026-12-14T01:00:01Z 0").size(), 2U);
}

TEST(RolloutSettings, RefusesAScheduleNamingTheStep) {
  // Steps are numbered from 1 and must be strictly later than the one before, compared as
  // instants: 09:00+08:00 and 01:00Z are the same moment, so the second is refused. A comma at
  // either end leaves an empty step, though a wholly blank schedule is valid and has no steps. The
  // time ends at the first blank and the rest is the percent, which is why "5 6" is quoted as a
  // whole.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-15T09:00Z 5, 2026-12-14T09:00Z 25", "step 2 is not after step 1"},
      {"2026-12-14T09:00Z 5, 2026-12-14T09:00Z 25", "step 2 is not after step 1"},
      {"2026-12-14T09:00+08:00 5, 2026-12-14T01:00Z 10", "step 2 is not after step 1"},
      {"2026-12-14T09:00Z 5, 2026-12-15T09:00Z 10, 2026-12-15T08:00Z 20",
       "step 3 is not after step 2"},
      {"2026-12-14T09:00Z 5,", "step 2 is empty"},
      {", 2026-12-14T09:00Z 5", "step 1 is empty"},
      {"2026-12-14T09:00Z 5,, 2026-12-15T09:00Z 10", "step 2 is empty"},
      {"2026-12-14T09:00Z", "step 1: \"2026-12-14T09:00Z\" is not a time, a blank and a percent"},
      {"2026-12-14T09:00 5", "step 1: \"2026-12-14T09:00\" has no offset from UTC (Z or +HH:MM)"},
      {"2026-12-14T09:00Z 5, 2026-02-30T09:00Z 10",
       "step 2: \"2026-02-30T09:00Z\" names a date that does not exist"},
      {"2026-12-14T09:00Z 5, 2026-12-15T09:00Z 101", "step 2: \"101\" is more than 100"},
      {"2026-12-14T09:00Z 5 6",
       "step 1: \"5 6\" is not a percent from 0 to 100 with up to two decimals"},
      {"5 2026-12-14T09:00Z",
       "step 1: \"5\" is not a time of the form YYYY-MM-DDTHH:MM[:SS] and "
       "an offset, Z or +HH:MM"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(RefusalOf([&] { return ParseRolloutSchedule(text); }), message) << text;
  }
}

TEST(RolloutSettings, CandidateVersionIsFourNumbers) {
  // Each number is read and written anew, so "004" comes out as "4". The largest value taken is
  // 2147483647, the top of a signed 32-bit integer; 2147483648 is among the refused texts below.
  const std::pair<const char*, const char*> good[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"01.2.3.004", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"2147483647.0.0.1", "2147483647.0.0.1"},
  };
  for (const auto& [text, version] : good) EXPECT_EQ(CandidateVersionText(text), version);
  // Unlike a percent, a version may have no blanks around it, and no part may carry a sign or be
  // empty.
  const char* const bad[] = {"1.2.3",    "1.2.3.4.5", "1.2.3.x",  "1..3.4",
                             "-1.2.3.4", "+1.2.3.4",  " 1.2.3.4", "2147483648.0.0.0",
                             "",         "1.2.3.4.",  "1.2.3.4 ", "1.2.3.4e0"};
  for (const char* text : bad) {
    EXPECT_EQ(RefusalOf([&] { return CandidateVersionText(text); }),
              "\"" + std::string(text) + "\" is not four numbers joined by \".\"");
  }
}

TEST(RolloutSettings, TextsBecomeTheRollout) {
  const TRolloutSettings whole = RolloutSettingsFrom(
      {{"CandidatePath", "/srv/next"},
       {"CandidateVersion", "2.1.0.0"},
       {"RolloutPercent", "0.5"},
       {"RolloutFirst", "10.20.0.0/16, fd00::/8"},
       {"RolloutSchedule", "2026-12-14T09:00+08:00 5, 2026-12-15T09:00+08:00 25"}},
      "2.0.0.5");
  EXPECT_EQ(whole.CandidatePath, "/srv/next");
  EXPECT_EQ(whole.CandidateVersion, "2.1.0.0");
  EXPECT_EQ(whole.Share, 50U);
  EXPECT_EQ(whole.First, ParseAddressPrefixes("10.20.0.0/16,fd00::/8"));
  EXPECT_EQ(RolloutScheduleText(whole.Schedule), "2026-12-14T01:00:00Z 5, 2026-12-15T01:00:00Z 25");

  const TRolloutSettings defaults =
      RolloutSettingsFrom({{"CandidatePath", "/srv/next"}}, "2.0.0.5");
  // Comparing whole structs shows that giving only the path changes nothing else, apart from the
  // version taken from appVersion.
  EXPECT_EQ(defaults,
            (TRolloutSettings{.CandidatePath = "/srv/next", .CandidateVersion = "2.0.0.5"}));
  EXPECT_TRUE(RolloutSettingsFrom({{"RolloutFirst", "  "}}, "1.0.0.0").First.empty());
}

TEST(RolloutSettings, ARefusalBeginsWithTheKey) {
  struct TCase {
    TTexts Texts;
    const char* Message;
  };
  // The two RolloutFirst cases give only the key, since the wording after it belongs to the
  // address parser; the other cases give the full reason.
  const TCase cases[] = {
      {.Texts = {{"CandidateVersion", "1.2"}},
       .Message = "CandidateVersion: \"1.2\" is not four numbers joined by \".\""},
      {.Texts = {{"RolloutPercent", "12.345"}},
       .Message = "RolloutPercent: \"12.345\" has more than two decimals"},
      {.Texts = {{"RolloutPercent", ""}},
       .Message = "RolloutPercent: \"\" is not a percent from 0 to 100 with up to two decimals"},
      {.Texts = {{"RolloutFirst", "10.0.0.1/8"}}, .Message = "RolloutFirst: "},
      {.Texts = {{"RolloutFirst", "everyone"}}, .Message = "RolloutFirst: "},
      {.Texts = {{"RolloutSchedule", "2026-12-15T09:00Z 5, 2026-12-14T09:00Z 25"}},
       .Message = "RolloutSchedule: step 2 is not after step 1"},
  };
  for (const TCase& c : cases) {
    const std::string refusal = RefusalOf([&] { return RolloutSettingsFrom(c.Texts, "1.0.0.0"); });
    EXPECT_EQ(refusal.rfind(c.Message, 0), 0U) << refusal;
    // Keeps those bare-key cases from passing on an empty reason: "RolloutFirst: " has 14
    // characters, so the message must be longer than that.
    EXPECT_GT(refusal.size(), std::string_view("RolloutFirst: ").size()) << refusal;
  }
}

}  // namespace
}  // namespace zv
