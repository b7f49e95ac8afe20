/*
 * Checks how budget texts become numbers and how those numbers are shown again. Rates and site
 * lists go straight to their parsers, while whole settings pass through the table of directives,
 * which puts the key's name before a refusal. Refusals are compared by their wording, since that
 * is what tells an operator which key or entry to correct. Values that are shown as text must read
 * back as the same value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "settings/BudgetSettings.h"
#include "settings/Directives.h"
#include "support/Refusal.h"

namespace zv {
namespace {

using test::RefusalOf;
using TTexts = std::vector<std::pair<std::string_view, std::string_view>>;

// The budgets that the keys' texts give, as the settings file's reader takes them.
TBudgetSettings BudgetSettingsFrom(const TTexts& texts) {
  // Works on a copy of the defaults, so keys not given keep their default value. Each key must be
  // one the table knows, because DirectiveNamed returns null for others and the result is
  // dereferenced.
  TSettings settings = DefaultSettings();
  for (const auto& [key, text] : texts) TakeText(*DirectiveNamed(key), text, settings);
  return settings.Budgets;
}

// Reads a plain address with the prefix parser and keeps only its bytes, the form that SiteOf
// takes.
TAddressBytes Address(const char* text) { return ParseAddressPrefix(text).Bytes; }

TEST(BudgetSettings, RatesAreBytesPerSecondWithUnitsInPowersOf1000) {
  // Bits are divided by 8: 800Mbit is 800,000,000 / 8 = 100,000,000 bytes, the same as 100MB.
  // Blanks around the text or before the unit and a closing "/s" are accepted, and 1000TB is
  // itself still allowed.
  const std::pair<const char*, uint64_t> cases[] = {
      {"0", 0},
      {"12345", 12'345},
      {"100B", 100},
      {"800Mbit", 100'000'000},
      {"100MB", 100'000'000},
      {"1.5Gbit", 187'500'000},
      {"20 Mbit/s", 2'500'000},
      {"5kbit", 625},
      {"5Kbit", 625},
      {"2.25kB", 2'250},
      {"1TB", 1'000'000'000'000},
      {"8bit", 1},
      {"12bit", 1},  // a byte and a half: whole bytes, rounded down
      {"1000TB", kLargestRate},
      {"  64kB  ", 64'000},
      {"0.000GB", 0},
  };
  for (const auto& [text, rate] : cases) EXPECT_EQ(ParseRate(text), rate) << text;
}

TEST(BudgetSettings, RatesThatMeanNothingClearAreRefusedWithTheReason) {
  // The cases go from a malformed number through an unknown unit and too many decimals to a value
  // out of range. 1bit is refused and not rounded down to 0, although 12bit does become 1. The
  // last number does not fit in 64 bits and must be reported as too large, not wrap round to a
  // small rate.
  const std::pair<const char*, const char*> cases[] = {
      {"", "is not a rate"},
      {"fast", "is not a rate"},
      {"-5MB", "is not a rate"},
      {"+5MB", "is not a rate"},
      {".5MB", "is not a rate"},
      {"5.MB", "is not a rate"},
      {"1.2.3MB", "is not a rate"},
      {"800M", "has no unit of rate"},
      {"800Mb", "has no unit of rate"},
      {"800mbit", "has no unit of rate"},
      {"5KiB", "has no unit of rate"},
      {"1e6", "has no unit of rate"},
      {"1.2345MB", "more than three decimals"},
      {"1bit", "less than one byte per second"},
      {"1001TB", "is more than 1000TB per second"},
      {"99999999999999999999999", "is more than 1000TB per second"},
  };
  for (const auto& [text, why] : cases) {
    EXPECT_THAT(RefusalOf([&] { return ParseRate(text); }), testing::HasSubstr(why)) << text;
  }
}

TEST(BudgetSettings, RateTextsReadBack) {
  for (const uint64_t rate : {uint64_t{0}, uint64_t{1}, uint64_t{1'500}, uint64_t{100'000'000},
                              uint64_t{187'500'000}, uint64_t{999'999}, kLargestRate}) {
    EXPECT_EQ(ParseRate(RateText(rate)), rate) << RateText(rate);
  }
  // Expected texts use whole numbers only: 1,500 is shown as 1500B and not as 1.5kB.
  EXPECT_EQ(RateText(100'000'000), "100MB");
  EXPECT_EQ(RateText(1'500), "1500B");
}

TEST(BudgetSettings, SitesAreReadAndAClientCountsInTheLongestPrefixThatHoldsIt) {
  // Entries are divided by commas, with or without a blank after them, and a tab may stand before
  // the rate. SiteOf answers with the entry's position in this text.
  const TSiteRates sites =
      ParseSiteRates("10.1.0.0/16 20Mbit, 10.1.7.0/24 1MB,10.2.0.0/16\t5Mbit, 2001:db8::/32 1GB");
  ASSERT_EQ(sites.size(), 4u);
  EXPECT_EQ(sites[0].Rate, 2'500'000u);
  EXPECT_EQ(SiteOf(sites, Address("10.1.2.3")), 0u);
  EXPECT_EQ(SiteOf(sites, Address("10.1.7.9")), 1u);
  EXPECT_EQ(SiteOf(sites, Address("10.2.0.1")), 2u);
  EXPECT_EQ(SiteOf(sites, Address("2001:db8::1")), 3u);
  // An address outside all the prefixes belongs to no site, which is nullopt and not an index.
  EXPECT_EQ(SiteOf(sites, Address("10.3.0.1")), std::nullopt);
  EXPECT_EQ(ParseSiteRates(SiteRatesText(sites)), sites);
  EXPECT_TRUE(ParseSiteRates(" \t").empty());
}

TEST(BudgetSettings, SiteEntriesAreRefusedByNumber) {
  // Entries are counted from 1, and a trailing comma opens an empty entry 2. /40 is refused
  // because an IPv4 address has only 32 bits. A rate of 0, which ParseRate accepts, is refused for
  // a site.
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.0.0/16", "entry 1: \"10.1.0.0/16\" is not a prefix, a blank and a rate"},
      {"10.1.0.0/16 5Mbit,", "entry 2: empty"},
      {"10.1.0.0/16 5Mbit, 10.1.0.0/40 1MB", "entry 2: "},
      {"10.1.0.0/16 5Mbit, 10.2.0.0/16 fast", "entry 2: \"fast\" is not a rate"},
      {"10.1.0.0/16 0", "gives the site no budget"},
      {"10.1.0.0/16 5Mbit, 10.1.0.0/16 1MB", "entry 2: 10.1.0.0/16 is given twice"},
  };
  for (const auto& [text, why] : cases) {
    EXPECT_THAT(RefusalOf([&] { return ParseSiteRates(text); }), testing::HasSubstr(why)) << text;
  }
}

TEST(BudgetSettings, EachKeyNamesItselfWhenRefused) {
  // With no key given, the table's defaults must equal a default-constructed TBudgetSettings.
  EXPECT_EQ(BudgetSettingsFrom({}), TBudgetSettings{});
  const TBudgetSettings read = BudgetSettingsFrom({{"MaxRate", "800Mbit"},
                                                   {"ClientRate", "10MB"},
                                                   {"SiteRates", "10.1.0.0/16 5MB"},
                                                   {"MaxTransfers", "4"},
                                                   {"TurnHold", "0"}});
  EXPECT_EQ(read.MaxRate, 100'000'000u);
  EXPECT_EQ(read.ClientRate, 10'000'000u);
  EXPECT_EQ(read.Sites.size(), 1u);
  EXPECT_EQ(read.MaxTransfers, 4u);
  EXPECT_EQ(read.TurnHold, 0u);
  // Blanks around a number are ignored, and 86400 is the largest hold allowed: 86401 is refused
  // below.
  EXPECT_EQ(BudgetSettingsFrom({{"TurnHold", " 86400 "}}).TurnHold, 86'400u);
  const std::pair<TTexts, const char*> cases[] = {
      {{{"MaxRate", "fast"}}, "MaxRate: \"fast\" is not a rate"},
      {{{"ClientRate", "-1MB"}}, "ClientRate: \"-1MB\" is not a rate"},
      {{{"SiteRates", "nowhere 5MB"}}, "SiteRates: entry 1: "},
      {{{"MaxTransfers", "-1"}}, "MaxTransfers: \"-1\" is not a count from 0 to 1000000"},
      {{{"MaxTransfers", "2.5"}}, "MaxTransfers: "},
      {{{"MaxTransfers", "1000001"}}, "MaxTransfers: "},
      {{{"TurnHold", "86401"}}, "TurnHold: \"86401\" is not a number of seconds from 0 to 86400"},
      {{{"TurnHold", "-1"}}, "TurnHold: "},
      {{{"TurnHold", "1.5"}}, "TurnHold: "},
      {{{"TurnHold", ""}}, "TurnHold: "},
  };
  for (const auto& [texts, why] : cases) {
    // StartsWith and not HasSubstr, because the key has to come first in the message.
    EXPECT_THAT(RefusalOf([&] { return BudgetSettingsFrom(texts); }), testing::StartsWith(why));
  }
}

TEST(BudgetSettings, TheSummaryNamesTheBudgetsSetAndAHoldThatIsNotTheDefault) {
  EXPECT_EQ(BudgetSummary({}), "none");
  // The hold is left at its default here and so goes unmentioned; the next case sets it to 10 and
  // it appears.
  EXPECT_EQ(BudgetSummary({.MaxRate = 100'000'000, .MaxTransfers = 20}),
            "100MB/s in all, 20 file transfers at once");
  EXPECT_EQ(BudgetSummary({.MaxTransfers = 20, .TurnHold = 10}),
            "20 file transfers at once, turns held 10 s");
  // Without a limit on transfers no turn is held back.
  EXPECT_EQ(BudgetSummary({.ClientRate = 1'000'000, .TurnHold = 10}), "1MB/s per connection");
}

}  // namespace
}  // namespace zv
