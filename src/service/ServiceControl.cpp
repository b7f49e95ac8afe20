#include "service/ServiceControl.h"

#include <stdexcept>

#include "rollout/RolloutRule.h"
#include "settings/ServerSettings.h"

namespace zv {
namespace {

// The status text of a request whose folders are refused; empty when both are
// usable. A reload that halts the rollout needs no candidate folder: one that
// has gone must not keep it from stopping the spread (a start still refuses it).
std::string FolderProblem(const TStartRequest& request, bool halting) {
  if (!IsUsableReleasePath(request.Settings.ReleasePath)) return kReleasePathWrongText;
  const bool gone = !IsUsableReleasePath(request.Rollout.CandidatePath);
  const std::string candidate = halting && gone ? std::string() : request.Rollout.CandidatePath;
  return CandidatePathProblem(request.Settings.ReleasePath, candidate);
}

// Runs `build`; false with the outcome set when it is abandoned or fails.
template <class TBuild>
bool Built(TStartOutcome& outcome, TBuild build) {
  using TResult = TStartOutcome::TResult;
  try {
    build();
    return true;
  } catch (const TScanAbandoned&) {
    outcome.Result = TResult::Abandoned;
  } catch (const std::exception& error) {
    outcome.Result = TResult::BuildFailed;
    outcome.Text = error.what();
  }
  return false;
}

}  // namespace

TStartOutcome TServiceControl::Start(const TStartRequest& request, const std::stop_token& stop,
                                     TScanProgress* progress) {
  using TResult = TStartOutcome::TResult;
  Module.AbandonBuilds();
  std::lock_guard acting(ActionLock);
  Running.reset();
  TStartOutcome outcome;
  outcome.Text = FolderProblem(request, false);
  if (!outcome.Text.empty()) return outcome;
  Module.SetSettings(request.Settings);
  // Before the builds, which keep bytes within it.
  ProcessKeptBudget().SetLimit(request.KeptBytes);
  TCandidatePlan candidate;
  const bool built = Built(outcome, [&] {
    Module.BuildFileList(stop, progress, &outcome.Build);
    candidate = Module.Rollout().Prepare(request.Rollout, request.Settings, true, stop);
  });
  if (!built) return outcome;
  outcome.CandidateBuild = candidate.Build;
  Module.Rollout().Install(std::move(candidate));
  Module.Traffic().SetBudgets(request.Budgets);
  const bool listening = Module.StartService(request.Service);
  outcome.Result = listening ? TResult::Started : TResult::NotListening;
  TakeServiceOutcome(outcome);
  if (listening) {
    outcome.CandidateWatchError = Module.WatchCandidate(request.Service);
    Running = request;
  }
  return outcome;
}

TStartOutcome TServiceControl::Reload(const TStartRequest& request, const std::stop_token& stop) {
  using TResult = TStartOutcome::TResult;
  // A rebuild of the running service in flight would hold the new build up; its
  // changes stay counted, so a reload that fails has it tried again.
  Module.AbandonBuilds();
  std::lock_guard acting(ActionLock);
  TStartOutcome outcome;
  outcome.Text = FolderProblem(request, ReachesNobody(request.Rollout));
  if (!outcome.Text.empty()) return outcome;
  const bool keep = RunsBy(request);
  TPublishedList list;
  TCandidatePlan candidate;
  // Both lists are built before anything changes, so that a reload whose lists
  // cannot be built leaves the running service as it was.
  const bool built = Built(outcome, [&] {
    if (!keep) list = Module.BuildUnpublished(request.Settings, &outcome.Build, stop);
    candidate = Module.Rollout().Prepare(request.Rollout, request.Settings, false, stop);
  });
  if (!built) return outcome;
  if (!keep) {
    const std::optional<TReplaceRefusal> refusal =
        Module.ReplaceService(request.Service, request.Settings, std::move(list));
    if (refusal) {
      outcome.Result = TResult::NotListening;
      outcome.Text = refusal->Text;
      outcome.ListenError = refusal->ListenError;
      return outcome;
    }
    if (Module.OnFileListBuilt) Module.OnFileListBuilt(outcome.Build);
  }
  outcome.ServiceKept = keep;
  Module.Traffic().SetBudgets(request.Budgets);
  ProcessKeptBudget().SetLimit(request.KeptBytes);
  // A replaced service's watch settings may have changed with it.
  outcome.CandidateBuild = candidate.Build;
  const bool watchAnew = Module.Rollout().Install(std::move(candidate)) || !keep;
  const bool listening = Module.ListeningPort() != 0;
  outcome.Result = listening ? TResult::Started : TResult::NotListening;
  TakeServiceOutcome(outcome);
  if (listening) {
    if (watchAnew) outcome.CandidateWatchError = Module.WatchCandidate(request.Service);
    Running = request;
  }
  return outcome;
}

bool TServiceControl::RunsBy(const TStartRequest& request) const {
  return Running && Module.ListeningPort() != 0 && Running->Settings == request.Settings &&
         Running->Service == request.Service;
}

void TServiceControl::TakeServiceOutcome(TStartOutcome& outcome) const {
  outcome.Text = Module.StatusText();
  outcome.ListenError = Module.ListenError();
  outcome.WatchError = Module.WatchError();
}

std::string TServiceControl::Stop() {
  Module.AbandonBuilds();
  std::lock_guard acting(ActionLock);
  Running.reset();
  Module.StopService();
  return Module.StatusText();
}

}  // namespace zv
