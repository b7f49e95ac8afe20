#pragma once

// A staged rollout: the candidate release beside the current one, and which of
// the two each list request gets (the rule is service/RolloutRule.h's).
//
// Owns the candidate's list (built, published and watched like the current
// release's, rebuilt on the candidate folder's own changes only), the rollout's
// settings in force, and a thread that wakes at each step of the schedule to
// report the share it brings: the share itself needs no thread, since every
// decision reads the clock.
//
// Threads: Install, StartWatch and StopWatch are called by the service's control,
// one at a time; ListFor and Settings by the server's event-loop threads and any
// reader; the candidate watch's poll thread rebuilds the candidate list; the step
// thread calls the step handler. SettingsLock guards the pointer to the settings
// in force and is held only to copy or exchange it; StepLock guards the step
// thread's wake-up flag.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "net/AddressPrefix.h"
#include "service/FolderWatchThread.h"
#include "service/ReleaseList.h"
#include "service/ServiceActivity.h"
#include "settings/RolloutSettings.h"

namespace zv {

// The list a client gets, and the release it comes from.
struct TListChoice {
  std::shared_ptr<const TPublishedList> List;
  TRelease Release = TRelease::Current;
};

// The settings of the candidate's list: its folder and version, the current
// release's upgrade method.
TServiceSettings CandidateListSettings(const TServiceSettings& current,
                                       const TRolloutSettings& rollout);

class TRollout {
 public:
  // Called on the step thread when a step of the schedule comes into force,
  // with the settings in force and the share from now on. Set before the first
  // Install and left alone after.
  using TStepHandler = std::function<void(const TRolloutSettings&, uint32_t share)>;

  // `current` is the current release's list, which clients outside the rollout
  // get; `onBuilt` is called after each rebuild of the candidate's watch.
  TRollout(const TReleaseList& current, TServiceActivity& activity,
           const TReleaseList::TBuiltHandler& onBuilt, const TStepHandler& onStep,
           std::chrono::milliseconds pollInterval, const TFolderMonitorFactory& makeMonitor);
  ~TRollout();
  TRollout(const TRollout&) = delete;
  TRollout& operator=(const TRollout&) = delete;

  // Builds the candidate's list of `candidate` without putting it in force;
  // raises as the current release's build does.
  TPublishedList BuildCandidate(const TServiceSettings& candidate, TBuildReport* report,
                                const std::stop_token& stop = {});
  // Puts `rollout` in force, with `list` (of `candidate`) as the candidate's
  // list; without a list, the candidate's list and watch stay as they are. A
  // rollout without a candidate folder drops the candidate's list: every client
  // gets the current release. Stops the candidate's watch when the list changes.
  void Install(TRolloutSettings rollout, const TServiceSettings& candidate,
               std::optional<TPublishedList> list);
  // Watches the candidate folder, if any, as the current release's is watched;
  // raises TSystemError when the system refuses.
  void StartWatch(TWatchMode mode, std::chrono::milliseconds pollPeriod);
  void StopWatch();

  // The list for a client at `client` asking at `now`.
  TListChoice ListFor(const TAddressBytes& client, std::chrono::sys_seconds now) const;
  // The settings in force.
  std::shared_ptr<const TRolloutSettings> Settings() const;
  // The candidate list's settings in force (its folder and version).
  TServiceSettings CandidateSettings() const { return CandidateList.Settings(); }
  bool WatchPolls() const { return CandidateWatch.Polling(); }

 private:
  void StepLoop(const std::stop_token& stop);
  void WakeStepThread();

  const TReleaseList& CurrentList;
  const TStepHandler& OnStep;
  TReleaseList CandidateList;
  TFolderWatchThread CandidateWatch;  // watches CandidateList's folder

  mutable std::mutex SettingsLock;
  std::shared_ptr<const TRolloutSettings> InForce;  // guarded by SettingsLock; never null

  std::mutex StepLock;
  std::condition_variable_any StepWake;
  bool SettingsChanged = false;  // guarded by StepLock
  std::jthread StepThread;       // last: it starts once everything it reads exists
};

}  // namespace zv
