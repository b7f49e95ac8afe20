#pragma once

// A staged rollout: the candidate release beside the current one, and which of
// the two each list request gets (the rule is rollout/RolloutRule.h's).
//
// Owns the candidate's whole life: its list (built, reused, dropped), the watch
// of its folder (followed by name like the release folder: it may appear, vanish,
// be swapped or flipped; its first appearance builds its list), the rollout's
// settings in force, and a thread that wakes at each step of the schedule to
// report the share it brings: the share itself needs no thread, since every
// decision reads the clock. A candidate reaches nobody, whatever the share, until
// a list was built from its folder. The service's control only orders the steps:
// Prepare before anything changes, Install once the service may change.
//
// Threads: Prepare, Install, StartWatch and StopWatch are called by the
// service's control, one at a time; ListFor and Settings by the server's
// event-loop threads and any reader; the candidate watch's poll thread rebuilds
// the candidate list; the step thread calls the step handler. SettingsLock
// guards the pointer to the settings in force and is held only to copy or
// exchange it; StepLock guards the step thread's wake-up flag.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// What a start or a reload brings for the candidate, prepared before anything
// changes and put in force by TRollout::Install.
struct TCandidatePlan {
  enum class TStep {
    Drop,   // no candidate: every client gets the current release
    Keep,   // the candidate's list in force stays; only the settings change
    Await,  // the candidate's folder is missing: nobody gets it until it appears
    Put,    // List, built now, replaces the candidate's list
  };
  TStep Step = TStep::Drop;
  TRolloutSettings Rollout;
  TServiceSettings ListSettings;      // the candidate list's: its folder and version
  TPublishedList List;                // Put only
  std::optional<TBuildReport> Build;  // Put only: that build
};

class TRollout {
 public:
  // Called on the step thread when a step of the schedule comes into force,
  // with the settings in force and the share from now on. Set before the first
  // Install and left alone after.
  using TStepHandler = std::function<void(const TRolloutSettings&, uint32_t share)>;

  // `current` is the current release's list, which clients outside the rollout
  // get; `onBuilt` and `onFailed` are called after each rebuild of the
  // candidate's watch, as the current list's are.
  TRollout(const TReleaseList& current, TServiceActivity& activity,
           const TReleaseList::TBuiltHandler& onBuilt, const TReleaseList::TFailedHandler& onFailed,
           const TStepHandler& onStep, std::chrono::milliseconds pollInterval,
           const TFolderMonitorFactory& makeMonitor);
  ~TRollout();
  TRollout(const TRollout&) = delete;
  TRollout& operator=(const TRollout&) = delete;

  // What putting `rollout` in force beside the release of `release` takes: the
  // candidate's list is built unless it is the one in force, built from its
  // folder, and `fresh` is false. Changes nothing; raises the build's error with
  // the candidate folder named (TScanAbandoned once `stop` is requested).
  TCandidatePlan Prepare(const TRolloutSettings& rollout, const TServiceSettings& release,
                         bool fresh, const std::stop_token& stop = {});
  // Puts `plan` in force. Returns whether the candidate's list changed, so that
  // its folder must be watched anew (its watch is stopped then).
  bool Install(TCandidatePlan plan);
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
  // Whether the candidate's folder was missing at its last build, or has never
  // been there: its clients get the current release meanwhile.
  bool CandidateMissing() const { return CandidateList.FolderMissing(); }

 private:
  // Whether `rollout` names the candidate in force, whose list was built from its folder.
  bool KeepsCandidate(const TRolloutSettings& rollout, const TServiceSettings& listSettings) const;
  void PutSettings(TRolloutSettings rollout);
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
