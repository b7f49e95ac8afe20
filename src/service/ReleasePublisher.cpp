/*
 * Drives the data module through a start or a stop, turning a failed start step, thrown or
 * returned, into fields of the outcome.
 */
#include "service/ReleasePublisher.h"

#include "settings/ServerSettings.h"

namespace zv {

TStartOutcome TReleasePublisher::Start(const TPublishRequest& request, const std::stop_token& stop,
                                       TScanProgress* progress) {
  using TResult = TStartOutcome::TResult;
  Module.AbandonBuilds();
  std::lock_guard acting(ActionLock);
  TStartOutcome outcome;
  if (!IsUsableReleasePath(request.Settings.ReleasePath)) {
    // The result is already PathWrong, its default.
    outcome.Text = kReleasePathWrongText;
    return outcome;
  }
  // The build is given no path, so the settings must go in first; a failed build does not put the
  // old ones back here.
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
  const bool listening = Module.StartService({.Port = request.Port,
                                              .SendTimeout = request.SendTimeout,
                                              .ProxyProtocol = request.ProxyProtocol,
                                              .ProxyFrom = request.ProxyFrom,
                                              .WatchMode = request.WatchMode,
                                              .PollPeriod = request.PollPeriod});
  // Not listening is no early return: the list is built, so the text and both error codes are
  // still filled in.
  outcome.Result = listening ? TResult::Started : TResult::NotListening;
  outcome.Text = Module.StatusText();
  outcome.ListenError = Module.ListenError();
  outcome.WatchError = Module.WatchError();
  return outcome;
}

std::string TReleasePublisher::Stop() {
  Module.AbandonBuilds();
  std::lock_guard acting(ActionLock);
  Module.StopService();
  // Read under the lock, so the text tells of this stop and not of a start that follows.
  return Module.StatusText();
}

}  // namespace zv
