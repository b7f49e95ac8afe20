/*
 * Joins the service's units and passes calls on to them: a build goes to the list, listening to
 * the life, and the candidate's watch to the rollout.
 */
#include "service/ZVUDataModuleUnit.h"

#include <utility>

namespace zv {

// The callbacks are still empty here. The life keeps references to OnRefused and OnAcceptFailed,
// so handlers assigned later are the ones it calls.
TZVUDataModule::TZVUDataModule(std::chrono::milliseconds pollInterval,
                               const TFolderMonitorFactory& makeMonitor)
    : List(ServiceActivity, OnFileListBuilt, OnBuildFailed),
      RolloutUnit(List, ServiceActivity, OnFileListBuilt, OnBuildFailed, OnRolloutStep,
                  pollInterval, makeMonitor),
      Answerer(RolloutUnit, List, TrafficUnit, ServiceActivity, OnConnected),
      Life(List, Answerer, OnRefused, OnAcceptFailed, pollInterval, makeMonitor) {}

// No connection and no rebuild may reach the list or the settings once they are
// freed: the life, declared last, stops its server and its watch first.
TZVUDataModule::~TZVUDataModule() = default;

std::optional<TReplaceRefusal> TZVUDataModule::ReplaceService(const TServiceStart& start,
                                                              TServiceSettings settings,
                                                              TPublishedList list) {
  // The lambda runs inside Replace, once the port is had, so capturing by reference is enough; on
  // a refusal it is not called and the list in force stays.
  return Life.Replace(start, [&] { List.Install(std::move(settings), std::move(list)); });
}

void TZVUDataModule::StopService() {
  Life.Stop();
  RolloutUnit.StopWatch();
}

int TZVUDataModule::WatchCandidate(const TServiceStart& start) {
  // The old watch ends first, also when the rollout now has no candidate to watch.
  RolloutUnit.StopWatch();
  try {
    RolloutUnit.StartWatch(start.WatchMode, start.PollPeriod);
    return 0;
  } catch (const TSystemError& error) {
    return error.ErrorCode();
  }
}

bool TZVUDataModule::BuildFileList(const std::stop_token& stop, TScanProgress* progress,
                                   TBuildReport* report) {
  List.Build(stop, progress, report, false);
  return true;
}

void TZVUDataModule::CopyFileList(std::string& target) const { target += *FileListSnapshot(); }

std::shared_ptr<const std::string> TZVUDataModule::FileListSnapshot() const {
  std::shared_ptr<const TPublishedList> list = List.CurrentList();
  // Shares ownership of the whole published list while pointing at its text, so the text is not
  // copied and lives as long as the snapshot.
  return std::shared_ptr<const std::string>(list, &list->Text);
}

}  // namespace zv
