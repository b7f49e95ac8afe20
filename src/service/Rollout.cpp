/*
 * Keeps a candidate release beside the current one and decides which list a request gets. Prepare
 * turns rollout settings into a plan, building the candidate's list without publishing it; Install
 * then puts the plan's list and settings in force, and StartWatch follows the folder those
 * settings name. ListFor joins the settings in force with the candidate's list and falls back to
 * the current release. Every change of settings passes through PutSettings, which wakes the step
 * thread to work out its next wake-up again.
 */
#include "service/Rollout.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "rollout/RolloutRule.h"
#include "settings/ServerSettings.h"

namespace zv {

TServiceSettings CandidateListSettings(const TServiceSettings& current,
                                       const TRolloutSettings& rollout) {
  return {rollout.CandidateVersion, rollout.CandidatePath, current.UpgradeType};
}

// CurrentList and OnStep are kept as references, so the caller's list and handler must outlive
// this object. InForce starts with default settings, so that Settings never returns null, even
// before the first Install.
TRollout::TRollout(const TReleaseList& current, TServiceActivity& activity,
                   const TReleaseList::TBuiltHandler& onBuilt,
                   const TReleaseList::TFailedHandler& onFailed, const TStepHandler& onStep,
                   std::chrono::milliseconds pollInterval, const TFolderMonitorFactory& makeMonitor)
    : CurrentList(current),
      OnStep(onStep),
      CandidateList(activity, onBuilt, onFailed, TRelease::Candidate),
      CandidateWatch(CandidateList, pollInterval, makeMonitor),
      InForce(std::make_shared<const TRolloutSettings>()),
      StepThread([this](const std::stop_token& stop) { StepLoop(stop); }) {}

// The step thread ends first (the jthread is the last member), then the watch.
TRollout::~TRollout() {
  // Both waits in StepLoop take the stop token, so this request ends them; without it the join
  // could wait for a step that never comes.
  StepThread.request_stop();
  StepThread.join();
  CandidateWatch.StopWatch();
}

TCandidatePlan TRollout::Prepare(const TRolloutSettings& rollout, const TServiceSettings& release,
                                 bool fresh, const std::stop_token& stop) {
  using TStep = TCandidatePlan::TStep;
  TCandidatePlan plan;
  plan.Rollout = rollout;
  plan.ListSettings = CandidateListSettings(release, rollout);
  // An empty path leaves the plan's default step, Drop.
  if (rollout.CandidatePath.empty()) return plan;
  if (!fresh && KeepsCandidate(rollout, plan.ListSettings)) {
    plan.Step = TStep::Keep;
    return plan;
  }
  if (!IsUsableReleasePath(rollout.CandidatePath)) {
    plan.Step = TStep::Await;
    return plan;
  }
  try {
    TBuildReport report;
    // The built list travels inside the plan, so a failure here leaves the list in force as it
    // was.
    plan.List = CandidateList.BuildUnpublished(plan.ListSettings, &report, stop);
    plan.Build = std::move(report);
    plan.Step = TStep::Put;
    return plan;
  } catch (const TScanAbandoned&) {
    // Passed on with its type intact, so that a caller can tell an abandoned build from a failed
    // one.
    throw;
  } catch (const TFolderMissing&) {
    plan.Step = TStep::Await;  // gone since it was looked at
    return plan;
  } catch (const std::exception& error) {
    throw std::runtime_error("candidate " + rollout.CandidatePath + ": " + error.what());
  }
}

bool TRollout::KeepsCandidate(const TRolloutSettings& rollout,
                              const TServiceSettings& listSettings) const {
  // Equal settings are not enough: after Await they match while no list was built from the folder,
  // and FromFolder then makes Prepare look at the folder again.
  return listSettings == CandidateList.Settings() &&
         Settings()->CandidatePath == rollout.CandidatePath &&
         CandidateList.CurrentList()->FromFolder();
}

bool TRollout::Install(TCandidatePlan plan) {
  using TStep = TCandidatePlan::TStep;
  if (plan.Step == TStep::Keep) {
    PutSettings(std::move(plan.Rollout));
    return false;
  }
  // The watch's poll thread rebuilds the candidate's list, so it must stop before another list is
  // installed.
  CandidateWatch.StopWatch();
  if (plan.Step == TStep::Drop) {
    // The settings go first, so that nobody is sent to the list as it goes.
    PutSettings(std::move(plan.Rollout));
    CandidateList.Install(std::move(plan.ListSettings), TPublishedList());
    return true;
  }
  // The list goes first: nobody is sent to a candidate whose list is not in force.
  if (plan.Step == TStep::Await) {
    CandidateList.InstallMissing(std::move(plan.ListSettings));
  } else {
    CandidateList.Install(std::move(plan.ListSettings), std::move(plan.List));
  }
  PutSettings(std::move(plan.Rollout));
  return true;
}

void TRollout::PutSettings(TRolloutSettings rollout) {
  // A new object replaces the old one, so readers still holding the old pointer keep consistent
  // settings.
  auto inForce = std::make_shared<const TRolloutSettings>(std::move(rollout));
  {
    std::lock_guard guard(SettingsLock);
    InForce = std::move(inForce);
  }
  // The wake-up follows the exchange, so that the step thread finds the new settings when it reads
  // them.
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
    // Settings and list are not exchanged together, so the list may have changed since the
    // settings were read. The check and the reply use this one pointer, even if a rebuild replaces
    // the list in between.
    std::shared_ptr<const TPublishedList> candidate = CandidateList.CurrentList();
    if (candidate->FromFolder()) return {std::move(candidate), TRelease::Candidate};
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
    // Set under StepLock, so that the change cannot fall between StepLoop's check of the flag and
    // its sleep.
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
    // StepLock is held from here to the wait: settings put in force after the read below can set
    // the flag only once the wait lets go of the lock, and so end that wait.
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
    // The wait may have ended at the one-day limit, or the clock may have been set back. A step
    // three days ahead passes here on the first two wake-ups and is reported after the third.
    if (RolloutClock() < *next) continue;
    // The handler runs without StepLock, so that PutSettings need not wait for it. A change made
    // meanwhile is picked up by the next pass, which reads the settings again.
    lock.unlock();
    if (OnStep) OnStep(*rollout, ShareAt(*rollout, RolloutClock()));
    lock.lock();
  }
}

}  // namespace zv
