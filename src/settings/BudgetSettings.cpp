/*
 * Turns the budget texts of the settings into numbers and back, and picks the site budget that
 * applies to a client. ParseRate does the arithmetic for rates: ParseByteCount and the entries of
 * ParseSiteRates go through it, while counts and seconds share WholeNumber. RateText writes a rate
 * in a form ParseRate takes back, and SiteRatesText and BudgetSummary build on it. Bad input ends
 * in std::invalid_argument, and no state is kept here between calls.
 */
#include "settings/BudgetSettings.h"

#include <array>
#include <charconv>
#include <vector>

#include "settings/Directives.h"
#include "settings/SettingsText.h"

namespace zv {
namespace {

using namespace settings_text;

struct TUnit {
  std::string_view Name;
  unsigned __int128 Multiplier;  // of the number, before bits become bytes
  // Set when the number counts bits; ParseRate then divides by 8.
  bool Bits;
};

// Every unit a rate may carry, without its "/s".
constexpr std::array<TUnit, 12> kUnits{{
    {"B", 1, false},
    {"bit", 1, true},
    {"kB", 1'000, false},
    {"KB", 1'000, false},
    {"kbit", 1'000, true},
    {"Kbit", 1'000, true},
    {"MB", 1'000'000, false},
    {"Mbit", 1'000'000, true},
    {"GB", 1'000'000'000, false},
    {"Gbit", 1'000'000'000, true},
    {"TB", 1'000'000'000'000, false},
    {"Tbit", 1'000'000'000'000, true},
}};

// Decimal digits given after the point at most: a thousandth of the unit.
constexpr size_t kMostDecimals = 3;

// Matches the spelling exactly, case included: "kB" and "KB" are both rows, "mb" is none and gives
// nullptr. The pointer leads into the constant table, so it stays valid.
const TUnit* UnitNamed(std::string_view name) {
  for (const TUnit& unit : kUnits) {
    if (unit.Name == name) return &unit;
  }
  return nullptr;
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// "PREFIX RATE".
TSiteRate ParseSite(std::string_view entry) {
  const auto blank = std::find_if(entry.begin(), entry.end(), IsBlank);
  const std::string_view prefixText(entry.begin(), blank);
  const std::string_view rateText = Trimmed(std::string_view(blank, entry.end()));
  if (rateText.empty()) Refuse(entry, "is not a prefix, a blank and a rate");
  TSiteRate site{ParseAddressPrefix(prefixText), ParseRate(rateText)};
  // ParseRate accepts 0 as "no budget", which a site entry may not say, so it is refused here.
  if (site.Rate == 0) Refuse(entry, "gives the site no budget: a site's rate must be above 0");
  return site;
}

// A whole number from 0 to `largest`, blanks around it ignored; refused as
// "is not WHAT from 0 to LARGEST".
uint32_t WholeNumber(std::string_view text, uint32_t largest, std::string_view what) {
  const std::string_view value = Trimmed(text);
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Digits alone are not enough: "4294967296" passes AllDigits but overflows uint32_t, which
  // from_chars reports in `error`. The limit is compared last, once `number` is known to be good.
  if (value.empty() || !AllDigits(value) || error != std::errc() ||
      end != value.data() + value.size() || number > largest) {
    Refuse(text, "is not " + std::string(what) + " from 0 to " + std::to_string(largest));
  }
  return number;
}

}  // namespace

uint32_t ParseTransferCount(std::string_view text) {
  return WholeNumber(text, kLargestTransferCount, "a count");
}

uint32_t ParseTurnHold(std::string_view text) {
  return WholeNumber(text, kLongestTurnHold, "a number of seconds");
}

// Works in whole numbers throughout, so no rounding of floating point creeps in: the digits go
// into `scaled`, and `divisor` gathers what the decimals and bits owe. The one division comes last
// and drops any part of a byte.
uint64_t ParseRate(std::string_view text) {
  std::string_view value = Trimmed(text);
  const auto numberEnd = std::find_if_not(value.begin(), value.end(), IsNumberChar);
  const std::string_view number(value.begin(), numberEnd);
  std::string_view unitText = Trimmed(std::string_view(numberEnd, value.end()));
  if (unitText.ends_with("/s")) unitText.remove_suffix(2);
  const size_t point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  // The number is cut at its first point, so "1.2.3MB" leaves "2.3" as the fraction and fails
  // AllDigits; ".5MB" and "5.MB" fail for an empty side.
  const bool form = !whole.empty() && AllDigits(whole) &&
                    (point == std::string_view::npos || (!fraction.empty() && AllDigits(fraction)));
  if (!form) Refuse(text, "is not a rate: a number and a unit such as 800Mbit or 100MB");
  if (fraction.size() > kMostDecimals) Refuse(text, "has more than three decimals");
  // A bare number counts bytes, which relies on "B" staying the first row of kUnits.
  const TUnit* unit = unitText.empty() ? &kUnits[0] : UnitNamed(unitText);
  if (unit == nullptr) {
    Refuse(text, "has no unit of rate: B or bit, after k, M, G or T if need be (Mbit, MB)");
  }
  // Whole digits beyond 16 are more than any rate allowed: stop before they overflow.
  if (whole.find_first_not_of('0') != std::string_view::npos &&
      whole.size() - whole.find_first_not_of('0') > 16) {
    // Sixteen digits must still pass because of bits: 8,000,000,000,000,000 bit is exactly
    // kLargestRate. Leading zeros do not count towards them.
    Refuse(text, "is more than " + RateText(kLargestRate) + " per second");
  }
  // For "1.5Gbit" the digits give scaled 15 and divisor 10; the unit makes them 15,000,000,000 and
  // 80, hence 187,500,000 bytes. At most 16 digits, three decimals and a factor of 10^12 stay
  // below 10^31, well within 128 bits.
  unsigned __int128 scaled = 0;
  for (const char c : whole) scaled = scaled * 10 + static_cast<unsigned>(c - '0');
  unsigned __int128 divisor = 1;
  for (const char c : fraction) {
    scaled = scaled * 10 + static_cast<unsigned>(c - '0');
    divisor *= 10;
  }
  scaled *= unit->Multiplier;
  if (unit->Bits) divisor *= 8;
  const unsigned __int128 bytes = scaled / divisor;
  if (bytes > kLargestRate) Refuse(text, "is more than " + RateText(kLargestRate) + " per second");
  // "1bit" gives 1 / 8 = 0 and would otherwise turn into "no budget"; a written zero has scaled 0
  // and passes.
  if (bytes == 0 && scaled != 0) Refuse(text, "is less than one byte per second");
  return static_cast<uint64_t>(bytes);
}

uint64_t ParseByteCount(std::string_view text) {
  const std::string_view value = Trimmed(text);
  const auto refuse = [text] {
    Refuse(text, "is not a size: a number and B, after k, M, G or T if need be (32MB)");
  };
  // Must come before ParseRate, which would take "32Mbit" as 4,000,000 bytes.
  if (value.ends_with("/s") || value.ends_with("bit")) refuse();
  try {
    return ParseRate(value);
  } catch (const std::invalid_argument&) {
    // Replaces ParseRate's message, which speaks of rates, with one about sizes that quotes the
    // text as given.
    refuse();
  }
  return 0;
}

std::string RateText(uint64_t bytesPerSecond) {
  constexpr std::array<std::pair<uint64_t, std::string_view>, 4> kPrefixes{
      {{1'000'000'000'000, "TB"}, {1'000'000'000, "GB"}, {1'000'000, "MB"}, {1'000, "kB"}}};
  for (const auto& [size, name] : kPrefixes) {
    // Takes the largest prefix that divides exactly: 1,500,000 is no whole number of MB and
    // becomes "1500kB". Zero divides by everything and would read "0TB", so it is left to the last
    // line as "0B".
    if (bytesPerSecond != 0 && bytesPerSecond % size == 0) {
      return std::to_string(bytesPerSecond / size) + std::string(name);
    }
  }
  return std::to_string(bytesPerSecond) + "B";
}

TSiteRates ParseSiteRates(std::string_view text) {
  TSiteRates sites;
  // Without this, a blank text would enter the loop and be refused as an empty first entry.
  if (Trimmed(text).empty()) return sites;
  size_t number = 0;
  // The bound is <= so that a trailing comma is seen: it leaves `begin` at text.size(), and one
  // more round finds the empty entry and refuses it. After the last entry `comma` is text.size(),
  // so `begin` passes it and the loop ends.
  for (size_t begin = 0; begin <= text.size(); ++number) {
    const size_t comma = std::min(text.find(',', begin), text.size());
    const std::string_view entry = Trimmed(text.substr(begin, comma - begin));
    const std::string at = "entry " + std::to_string(number + 1) + ": ";
    if (entry.empty()) throw std::invalid_argument(at + "empty");
    TSiteRate site = Prefixed(at, [&] { return ParseSite(entry); });
    for (const TSiteRate& earlier : sites) {
      if (earlier.Prefix == site.Prefix) {
        throw std::invalid_argument(at + AddressPrefixesText({site.Prefix}) + " is given twice");
      }
    }
    sites.push_back(site);
    begin = comma + 1;
  }
  return sites;
}

std::string SiteRatesText(const TSiteRates& sites) {
  std::string text;
  for (const TSiteRate& site : sites) {
    if (!text.empty()) text += ", ";
    text += AddressPrefixesText({site.Prefix}) + " " + RateText(site.Rate);
  }
  return text;
}

std::optional<size_t> SiteOf(const TSiteRates& sites, const TAddressBytes& client) {
  std::optional<size_t> found;
  for (size_t i = 0; i < sites.size(); ++i) {
    if (!PrefixContains(sites[i].Prefix, client)) continue;
    if (!found || sites[i].Prefix.Length > sites[*found].Prefix.Length) found = i;
  }
  return found;
}

std::string BudgetSummary(const TBudgetSettings& budgets) {
  std::vector<std::string> parts;
  if (budgets.MaxRate != 0) parts.push_back(RateText(budgets.MaxRate) + "/s in all");
  if (budgets.ClientRate != 0) parts.push_back(RateText(budgets.ClientRate) + "/s per connection");
  for (const TSiteRate& site : budgets.Sites) {
    parts.push_back(AddressPrefixesText({site.Prefix}) + " " + RateText(site.Rate) + "/s");
  }
  if (budgets.MaxTransfers != 0) {
    parts.push_back(std::to_string(budgets.MaxTransfers) + " file transfers at once");
    // The hold matters only with a limit on transfers, so it is left out without one.
    if (budgets.TurnHold != DefaultSettings().Budgets.TurnHold) {
      parts.push_back("turns held " + std::to_string(budgets.TurnHold) + " s");
    }
  }
  if (parts.empty()) return "none";
  std::string summary = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) summary += ", " + parts[i];
  return summary;
}

}  // namespace zv
