/*
 * Reads the data module once into plain values, from which the pages and the metrics are then
 * made. GatherStatus calls the module's accessors one after another, so the figures may lie
 * moments apart, but whatever is built from one TStatusFacts shows the same numbers.
 * MetricsSampleOf only copies from those facts and asks the module nothing.
 */
#include "daemon/StatusFacts.h"

#include <algorithm>

#include "platform/ProgramVersion.h"
#include "rollout/RolloutRule.h"
#include "service/ZVUDataModuleUnit.h"
#include "settings/IsoTime.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

// The first line of the list, without its CR LF, as the clients read it.
std::string VersionLineOf(const std::string& list) {
  // Without a CR LF, find gives npos and substr takes the whole text, so an unfinished or empty
  // list needs no case of its own.
  return DisplayText(std::string_view(list).substr(0, list.find("\r\n")));
}

TReleaseFacts ReleaseFacts(const TZVUDataModule& module) {
  // A negative count of changes is raised to 0 before the cast, which would otherwise turn -1 into
  // a huge unsigned number.
  return {.Folder = PrintableText(module.Settings().ReleasePath),
          .VersionLine = VersionLineOf(*module.FileListSnapshot()),
          .ServiceStatus = module.StatusText(),
          .WatchActive = module.WatchActive(),
          .WatchPolls = module.WatchPolls(),
          .PendingChanges = static_cast<uint64_t>(std::max(0, module.PendingChanges())),
          .FolderMissing = module.FolderMissing(TRelease::Current)};
}

TRolloutFacts RolloutFacts(const TZVUDataModule& module, std::chrono::sys_seconds now) {
  // One settings pointer is taken and kept, so the candidate, the share and the next step all come
  // from the same settings even if the module takes on others meanwhile.
  TRolloutFacts facts{.Settings = module.Rollout().Settings()};
  // Without a candidate the defaults stand: share 0, no next step, nothing missing.
  if (!facts.HasCandidate()) return facts;
  facts.CandidateMissing = module.FolderMissing(TRelease::Candidate);
  facts.Share = ShareAt(*facts.Settings, now);
  if (const std::optional<std::chrono::sys_seconds> next = NextStep(*facts.Settings, now)) {
    facts.NextStep = TRolloutStep{*next, ShareAt(*facts.Settings, *next)};
  }
  return facts;
}

}  // namespace

std::string ShownText(std::string_view printable) {
  return CutForDisplay(printable, kShownNameCharacters);
}

TStatusFacts GatherStatus(const TZVUDataModule& module, size_t topClients) {
  // The rollout is judged by RolloutClock, while the ages on the page count from the system clock
  // read into Now.
  const std::chrono::sys_seconds now = RolloutClock();
  return {.Version = ProgramVersion(),
          .Now = std::chrono::system_clock::now(),
          .Process = ReadProcessFigures(),
          .Release = ReleaseFacts(module),
          .Counts = module.Activity().Counts(),
          .Connections = module.ConnectionCount(),
          .Rollout = RolloutFacts(module, now),
          .Traffic = module.Traffic().Figures(),
          // The metrics ask for none: a scrape copies no connection's view.
          .TopClients = topClients == 0 ? std::vector<TClientView>()
                                        : module.Activity().MostBytesFirst(topClients)};
}

std::string StatusTimeText(std::chrono::system_clock::time_point time) {
  return IsoTimeText(std::chrono::floor<std::chrono::seconds>(time));
}

std::chrono::system_clock::time_point TimeFromEpochSeconds(double seconds) {
  // The cast cuts to the clock's tick, so fractions of a second survive here; StatusTimeText drops
  // them later.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

uint64_t SiteSentBytes(const TTrafficFigures& traffic, const std::string& site) {
  const auto sent = traffic.SiteBytes.find(site);
  return sent == traffic.SiteBytes.end() ? 0 : sent->second;
}

TMetricsSample MetricsSampleOf(const TStatusFacts& facts) {
  // FolderMissing is filled by position, so the current release must come before the candidate as
  // in TRelease. MetricsPort is not part of the facts and keeps its default.
  return {.Version = facts.Version,
          .Process = facts.Process,
          .Counts = facts.Counts,
          .Connections = facts.Connections,
          .WatchActive = facts.Release.WatchActive,
          .PendingChanges = facts.Release.PendingChanges,
          .FolderMissing = {facts.Release.FolderMissing, facts.Rollout.CandidateMissing},
          .RolloutCandidate = facts.Rollout.HasCandidate(),
          .RolloutShare = facts.Rollout.Share,
          .Traffic = facts.Traffic};
}

}  // namespace zv
