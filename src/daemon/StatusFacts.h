#pragma once

// One reading of everything an operator sees of a running zvud: the metrics,
// the status page and /status.json are all made from it, so the three agree.
//
// GatherStatus reads the data module's thread-safe accessors; it runs on the
// metrics endpoint's thread. The facts are plain values once gathered.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/MetricsText.h"
#include "platform/ProcessFigures.h"
#include "service/ServiceActivity.h"
#include "settings/RolloutSettings.h"
#include "traffic/TrafficControl.h"

namespace zv {

class TZVUDataModule;

struct TReleaseFacts {
  std::string Folder;       // printable UTF-8
  std::string VersionLine;  // the first line of the list now published, printable UTF-8
  std::string ServiceStatus;
  bool WatchActive = false;
  bool WatchPolls = false;
  uint64_t PendingChanges = 0;  // changes seen that no published list holds yet
  bool FolderMissing = false;   // the folder has gone; the last list stays in force
};

struct TRolloutFacts {
  std::shared_ptr<const TRolloutSettings> Settings;  // never null
  uint32_t Share = 0;                                // basis points in force now
  std::optional<TRolloutStep> NextStep;
  // The candidate's folder is missing: its clients get the current release
  // until a list is built from it, or keep its last list.
  bool CandidateMissing = false;
  bool HasCandidate() const { return !Settings->CandidatePath.empty(); }
};

struct TStatusFacts {
  std::string Version;
  std::chrono::system_clock::time_point Now;
  TProcessFigures Process;
  TReleaseFacts Release;
  TActivityCounts Counts;
  uint64_t Connections = 0;
  TRolloutFacts Rollout;
  TTrafficFigures Traffic;
  // The connections that received most bytes, most first, at most the number asked for.
  std::vector<TClientView> TopClients;
};

// How many connections the status page and /status.json list.
inline constexpr size_t kStatusTopClients = 100;
// What the status page and /status.json each stay under, whatever the clients
// do: names are cut (ShownText), so 100 rows of the longest names fit, and the
// rows of connections stop short of it besides.
inline constexpr size_t kStatusPageBound = size_t{256} * 1024;
// A connection's row is added only while the text is under this: room for one
// row at its largest and for the end of the page.
inline constexpr size_t kStatusRowsEnd = kStatusPageBound - size_t{32} * 1024;

// A client's address or request name as a row shows it: printable, and cut to
// kShownNameCharacters whatever the view holds, so that no row is long.
std::string ShownText(std::string_view printable);

TStatusFacts GatherStatus(const TZVUDataModule& module, size_t topClients = kStatusTopClients);

// "2026-12-14T01:00:00Z", to the second.
std::string StatusTimeText(std::chrono::system_clock::time_point time);
// The instant `seconds` after the epoch, as the counters keep their times.
std::chrono::system_clock::time_point TimeFromEpochSeconds(double seconds);
// Reply bytes let through for `site` (a prefix as written, or kOtherSite); 0 when none counted.
uint64_t SiteSentBytes(const TTrafficFigures& traffic, const std::string& site);

// The metrics of the same reading.
TMetricsSample MetricsSampleOf(const TStatusFacts& facts);

}  // namespace zv
