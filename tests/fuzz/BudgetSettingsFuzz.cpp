// The budgets' texts, on any bytes the settings file or a command line may hold:
// each read as a rate, a list of sites and a count of transfers. What reads is
// in range, and what is written of it reads back as the same value; anything
// else is refused with std::invalid_argument only.

#include <stdexcept>
#include <string>

#include "FuzzCheck.h"
#include "settings/BudgetSettings.h"

using namespace zv;

namespace {

void CheckRate(std::string_view text) {
  uint64_t rate = 0;
  try {
    rate = ParseRate(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  fuzz::Check(rate <= kLargestRate, "a rate is at most the largest");
  fuzz::Check(ParseRate(RateText(rate)) == rate, "a rate reads back");
}

void CheckSites(std::string_view text) {
  TSiteRates sites;
  try {
    sites = ParseSiteRates(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  for (size_t i = 0; i < sites.size(); ++i) {
    fuzz::Check(sites[i].Rate > 0 && sites[i].Rate <= kLargestRate, "a site's rate is in range");
    const std::optional<size_t> site = SiteOf(sites, sites[i].Prefix.Bytes);
    fuzz::Check(site.has_value(), "a site holds its own address");
    fuzz::Check(sites[*site].Prefix.Length >= sites[i].Prefix.Length,
                "an address counts in the longest prefix that holds it");
  }
  fuzz::Check(ParseSiteRates(SiteRatesText(sites)) == sites, "sites read back");
}

void CheckCount(std::string_view text) {
  uint32_t count = 0;
  try {
    count = ParseTransferCount(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  fuzz::Check(count <= kLargestTransferCount, "a count is at most the largest");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::InputText(data, size);
  CheckRate(text);
  CheckSites(text);
  CheckCount(text);
  return 0;
}
