#pragma once

// The service's counters in the Prometheus text exposition format (version
// 0.0.4), as the metrics endpoint serves them.
//
// Pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/ConnectionSlots.h"
#include "platform/ProcessFigures.h"
#include "service/ServiceActivity.h"
#include "traffic/TrafficControl.h"

namespace zv {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// One reading of everything the endpoint shows.
struct TMetricsSample {
  std::string Version;  // of this build
  TProcessFigures Process;
  TActivityCounts Counts;
  uint64_t Connections = 0;  // open now
  bool WatchActive = false;
  uint64_t PendingChanges = 0;  // seen in the release folder, in no published list yet
  // [TRelease]: 1 while that release's folder is missing (its last list stays).
  std::array<uint64_t, kReleaseCount> FolderMissing{};
  bool RolloutCandidate = false;
  // The share of clients that get the candidate now, in basis points (0 without a candidate).
  uint32_t RolloutShare = 0;
  // The budgets in force, the transfers and the waits.
  TTrafficFigures Traffic;
  // Connections of the metrics endpoint closed for want of a slot.
  TLockoutCounts MetricsPort;
};

// Every metric with its HELP and TYPE lines, each family once, lines ending in LF.
std::string MetricsText(const TMetricsSample& sample);

}  // namespace zv
