#include "service/Rollout.h"

#include <algorithm>
#include <utility>

#include "service/RolloutRule.h"

namespace zv {

TServiceSettings CandidateListSettings(const TServiceSettings& current,
                                       const TRolloutSettings& rollout) {
  return {rollout.CandidateVersion, rollout.CandidatePath, current.UpgradeType};
}

TRollout::TRollout(const TReleaseList& current, TServiceActivity& activity,
                   const TReleaseList::TBuiltHandler& onBuilt, const TStepHandler& onStep,
                   std::chrono::milliseconds pollInterval, const TFolderMonitorFactory& makeMonitor)
    : CurrentList(current),
      OnStep(onStep),
      CandidateList(activity, onBuilt, TRelease::Candidate),
      CandidateWatch(CandidateList, pollInterval, makeMonitor),
      InForce(std::make_shared<const TRolloutSettings>()),
      StepThread([this](const std::stop_token& stop) { StepLoop(stop); }) {}

// The step thread ends first (the jthread is the last member), then the watch.
TRollout::~TRollout() {
  StepThread.request_stop();
  StepThread.join();
  CandidateWatch.StopWatch();
}

TPublishedList TRollout::BuildCandidate(const TServiceSettings& candidate, TBuildReport* report,
                                        const std::stop_token& stop) {
  return CandidateList.BuildUnpublished(candidate, report, stop);
}

void TRollout::Install(TRolloutSettings rollout, const TServiceSettings& candidate,
                       std::optional<TPublishedList> list) {
  auto inForce = std::make_shared<const TRolloutSettings>(std::move(rollout));
  const bool dropped = inForce->CandidatePath.empty();
  if (dropped) {
    list = TPublishedList();
  }
  if (list) CandidateWatch.StopWatch();
  // A client is never sent to a candidate whose list is not yet in force: with
  // a candidate the list goes first, without one the settings do.
  if (list && !dropped) CandidateList.Install(candidate, std::move(*list));
  {
    std::lock_guard guard(SettingsLock);
    InForce = std::move(inForce);
  }
  if (dropped) CandidateList.Install(candidate, std::move(*list));
  WakeStepThread();
}

void TRollout::StartWatch(TWatchMode mode, std::chrono::milliseconds pollPeriod) {
  const std::string folder = Settings()->CandidatePath;
  if (folder.empty()) return;
  CandidateWatch.StartWatch(folder, mode, pollPeriod);
}

void TRollout::StopWatch() { CandidateWatch.StopWatch(); }

TListChoice TRollout::ListFor(const TAddressBytes& client, std::chrono::sys_seconds now) const {
  const std::shared_ptr<const TRolloutSettings> rollout = Settings();
  if (GetsCandidate(*rollout, client, now)) {
    return {CandidateList.CurrentList(), TRelease::Candidate};
  }
  return {CurrentList.CurrentList(), TRelease::Current};
}

std::shared_ptr<const TRolloutSettings> TRollout::Settings() const {
  std::lock_guard guard(SettingsLock);
  return InForce;
}

void TRollout::WakeStepThread() {
  {
    std::lock_guard guard(StepLock);
    SettingsChanged = true;
  }
  StepWake.notify_all();
}

// Sleeps until the next step of the rollout in force, or until other settings
// come into force, and reports each step that comes.
void TRollout::StepLoop(const std::stop_token& stop) {
  std::unique_lock lock(StepLock);
  const auto changed = [this] { return SettingsChanged; };
  while (!stop.stop_requested()) {
    SettingsChanged = false;
    const std::shared_ptr<const TRolloutSettings> rollout = Settings();
    const std::chrono::sys_seconds now = RolloutClock();
    const auto next = rollout->CandidatePath.empty() ? std::nullopt : NextStep(*rollout, now);
    if (!next) {
      StepWake.wait(lock, stop, changed);
      continue;
    }
    // A step years ahead is waited for a day at a time: the system clock's
    // nanoseconds reach only the year 2262.
    const std::chrono::sys_seconds wakeAt = std::min(*next, now + std::chrono::days(1));
    if (StepWake.wait_until(lock, stop, wakeAt, changed) || stop.stop_requested()) continue;
    if (RolloutClock() < *next) continue;
    lock.unlock();
    if (OnStep) OnStep(*rollout, ShareAt(*rollout, RolloutClock()));
    lock.lock();
  }
}

}  // namespace zv
