#include <gtest/gtest.h>

#include <vector>

#include "daemon/LogRateLimit.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// Events at these seconds give these counts: a line for the first, then one per
// period carrying what was held back.
TEST(LogRateLimit, OneLinePerPeriodCarriesTheEventsHeldBack) {
  TLogRateLimit limit(10s);
  const TLogRateLimit::TClock::time_point start{};
  const std::vector<std::pair<std::chrono::seconds, size_t>> events = {
      {0s, 1}, {1s, 0}, {2s, 0}, {9s, 0}, {10s, 4}, {11s, 0}, {30s, 2}, {45s, 1},
  };
  for (const auto& [at, count] : events) {
    EXPECT_EQ(limit.Count(start + at), count) << at.count() << " s";
  }
}

}  // namespace
}  // namespace zv
