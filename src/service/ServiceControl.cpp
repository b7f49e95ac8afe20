#include "service/ServiceControl.h"

#include "settings/ServerSettings.h"

namespace zv {

TStartOutcome TServiceControl::Start(const TStartRequest& request, const std::stop_token& stop,
                                     TScanProgress* progress) {
  using TResult = TStartOutcome::TResult;
  Module.AbandonBuilds();
  std::lock_guard acting(ActionLock);
  TStartOutcome outcome;
  if (!IsUsableReleasePath(request.Settings.ReleasePath)) {
    outcome.Text = kReleasePathWrongText;
    return outcome;
  }
  Module.SetSettings(request.Settings);
  try {
    Module.BuildFileList(stop, progress, &outcome.Build);
  } catch (const TScanAbandoned&) {
    outcome.Result = TResult::Abandoned;
    return outcome;
  } catch (const std::exception& error) {
    outcome.Result = TResult::BuildFailed;
    outcome.Text = error.what();
    return outcome;
  }
  const bool listening = Module.StartService(request.Service);
  outcome.Result = listening ? TResult::Started : TResult::NotListening;
  TakeServiceOutcome(outcome);
  return outcome;
}

TStartOutcome TServiceControl::Reload(const TStartRequest& request) {
  using TResult = TStartOutcome::TResult;
  // A rebuild of the running service in flight would hold the new build up; its
  // changes stay counted, so a reload that fails has it tried again.
  Module.AbandonBuilds();
  std::lock_guard acting(ActionLock);
  TStartOutcome outcome;
  if (!IsUsableReleasePath(request.Settings.ReleasePath)) {
    outcome.Text = kReleasePathWrongText;
    return outcome;
  }
  TPublishedList list;
  try {
    list = Module.BuildUnpublished(request.Settings, &outcome.Build);
  } catch (const std::exception& error) {
    outcome.Result = TResult::BuildFailed;
    outcome.Text = error.what();
    return outcome;
  }
  const std::optional<TReplaceRefusal> refusal =
      Module.ReplaceService(request.Service, request.Settings, std::move(list));
  if (refusal) {
    outcome.Result = TResult::NotListening;
    outcome.Text = refusal->Text;
    outcome.ListenError = refusal->ListenError;
    return outcome;
  }
  if (Module.OnFileListBuilt) Module.OnFileListBuilt(outcome.Build);
  outcome.Result = Module.ListeningPort() != 0 ? TResult::Started : TResult::NotListening;
  TakeServiceOutcome(outcome);
  return outcome;
}

void TServiceControl::TakeServiceOutcome(TStartOutcome& outcome) const {
  outcome.Text = Module.StatusText();
  outcome.ListenError = Module.ListenError();
  outcome.WatchError = Module.WatchError();
}

std::string TServiceControl::Stop() {
  Module.AbandonBuilds();
  std::lock_guard acting(ActionLock);
  Module.StopService();
  return Module.StatusText();
}

}  // namespace zv
