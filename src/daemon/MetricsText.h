#pragma once

// The service's counters in the Prometheus text exposition format (version
// 0.0.4), as the metrics endpoint serves them.
//
// Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "service/ServiceActivity.h"
#include "service/TrafficControl.h"

namespace zv {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// One reading of everything the endpoint shows.
struct TMetricsSample {
  TActivityCounts Counts;
  uint64_t Connections = 0;  // open now
  bool WatchActive = false;
  // The share of clients that get the candidate now, in basis points (0 without a candidate).
  uint32_t RolloutShare = 0;
  // The budgets in force, the transfers and the waits.
  TTrafficFigures Traffic;
};

// Every metric with its HELP and TYPE lines, each family once, lines ending in LF.
std::string MetricsText(const TMetricsSample& sample);

}  // namespace zv
