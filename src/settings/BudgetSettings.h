#pragma once

// The figures that pace replies when a release brings every client at once, as
// the settings file holds them: the whole server's budget of reply bytes per
// second, one connection's, the budgets of sites (address prefixes, such as a
// branch office behind its narrow link), how many file transfers may hold a
// turn at once, and how long a turn is held at most while others wait.
//
// Rates are bytes per second. A text is a number, with decimals if need be, and
// a unit: none or "B" for bytes, "bit" for bits; "k" or "K", "M", "G" and "T"
// before it multiply by powers of 1000, as network links are counted
// ("800Mbit" is 100,000,000 bytes per second, "100MB" as much, "1.5Gbit"
// 187,500,000); "/s" may follow, blanks may stand between number and unit.
// 0 means no budget.
//
// Functions and plain values; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/AddressPrefix.h"

namespace zv {

// The largest rate a text may give: 1 PB per second.
inline constexpr uint64_t kLargestRate = 1'000'000'000'000'000;
// The most file replies MaxTransfers may let run at once.
inline constexpr uint32_t kLargestTransferCount = 1'000'000;

// Bytes per second of a rate text. Refused with std::invalid_argument quoting
// the text: empty, a sign, no digit, a prefix without "B" or "bit" ("800M"), an
// unknown unit, a non-zero rate below one byte per second ("1bit"), or more
// than kLargestRate.
uint64_t ParseRate(std::string_view text);
// The shortest exact text in bytes: 100,000,000 is "100MB", 1,500 is "1500B"...
// ParseRate reads it back as the same rate.
std::string RateText(uint64_t bytesPerSecond);

// A count of bytes, written as a rate in bytes without its "/s" ("32MB" is
// 32,000,000; a bare number is bytes). Refused with std::invalid_argument quoting
// the text: bits, "/s", or whatever ParseRate refuses.
uint64_t ParseByteCount(std::string_view text);

// A count of transfers, 0 to kLargestTransferCount. Refused with
// std::invalid_argument quoting the text.
uint32_t ParseTransferCount(std::string_view text);

// The longest TurnHold: a day, in seconds.
inline constexpr uint32_t kLongestTurnHold = 86'400;
// Whole seconds a turn is held, 0 to kLongestTurnHold. Refused with
// std::invalid_argument quoting the text.
uint32_t ParseTurnHold(std::string_view text);

// One site: the clients inside Prefix share Rate.
struct TSiteRate {
  TAddressPrefix Prefix;
  uint64_t Rate = 0;
  friend bool operator==(const TSiteRate&, const TSiteRate&) = default;
};
using TSiteRates = std::vector<TSiteRate>;

// Entries "PREFIX RATE" separated by commas ("10.1.0.0/16 20Mbit, 10.2.0.0/16
// 5Mbit"); an empty or blank text is no site. Raises std::invalid_argument
// naming the entry ("entry 2: ..."): an empty entry, one without both parts, a
// prefix that is no prefix, a bad rate or a rate of 0, or a prefix given twice.
TSiteRates ParseSiteRates(std::string_view text);
// "10.1.0.0/16 20MB, ...": ParseSiteRates reads it back as the same sites.
std::string SiteRatesText(const TSiteRates& sites);

// The site whose prefix holds `client`, the longest of them; nullopt for none.
std::optional<size_t> SiteOf(const TSiteRates& sites, const TAddressBytes& client);

// The budgets ready for the service. A plain value: copy it to hand it over.
struct TBudgetSettings {
  uint64_t MaxRate = 0;     // bytes per second for every reply together; 0: none
  uint64_t ClientRate = 0;  // bytes per second for one connection; 0: none
  TSiteRates Sites;
  uint32_t MaxTransfers = 0;  // file transfers holding a turn at once; 0: no limit
  // Seconds after which a turn goes back with its file in flight while others wait.
  // The key's default, so that budgets made by hand hold turns as the file's
  // do; DirectivesTest holds it to the table's.
  uint32_t TurnHold = 30;
  friend bool operator==(const TBudgetSettings&, const TBudgetSettings&) = default;
};

// The budgets in words for the logs and the views: "none" without any, else
// "100MB/s in all, 1MB/s per connection, 10.1.0.0/16 2500kB/s, 20 file
// transfers at once", naming only the budgets set; a TurnHold other than 30 s
// follows the transfers ("turns held 10 s").
std::string BudgetSummary(const TBudgetSettings& budgets);

}  // namespace zv
