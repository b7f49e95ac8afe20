#include "service/FolderWatchThread.h"

#include <algorithm>

#include "fs/PollingFolderMonitor.h"

namespace zv {

TFolderWatchThread::TFolderWatchThread(TFileListOwner& owner,
                                       std::chrono::milliseconds pollInterval,
                                       const TFolderMonitorFactory& makeMonitor)
    : OwnerModule(owner),
      MakeEventMonitor(makeMonitor),
      Monitor(MakeMonitor({}, TWatchMode::Events, kDefaultPollPeriod)),
      PollInterval(pollInterval) {
  PollThread = std::jthread([this](const std::stop_token& stop) { WatchLoop(stop); });
}

TFolderWatchThread::~TFolderWatchThread() {
  Monitor.reset();
  PollThread.request_stop();
  PollThread.join();
}

void TFolderWatchThread::StartWatch(const std::string& folder, TWatchMode mode,
                                    std::chrono::milliseconds pollPeriod) {
  // The owner has just built the list this watch starts from: what the old
  // monitor still gathers (an open window, changes queued at its stop) is in that
  // list already. Its destruction drops them and returns once it can report no
  // more; only then is the count cleared, so that nothing of it comes back later.
  Monitor.reset();
  ResetCount();
  Monitor = MakeMonitor(folder, mode, pollPeriod);
  Monitor->SetActive(true);
  Watching = true;
}

std::unique_ptr<TFolderMonitor> TFolderWatchThread::MakeMonitor(
    const std::string& folder, TWatchMode mode, std::chrono::milliseconds pollPeriod) {
  UsesPolling =
      mode == TWatchMode::Poll || (mode == TWatchMode::Auto && IsOnNetworkFileSystem(folder));
  std::unique_ptr<TFolderMonitor> monitor =
      UsesPolling ? MakePollingFolderMonitor(pollPeriod) : MakeEventMonitor();
  monitor->FolderName = folder;
  monitor->DelayTime = kDelayTime;
  monitor->Filter = kFilter;
  monitor->MonitorSubtree = true;
  monitor->OnChange = [this] { FolderChanged(); };
  return monitor;
}

void TFolderWatchThread::StopWatch() {
  Watching = false;
  if (Monitor) Monitor->SetActive(false);
}

void TFolderWatchThread::FolderChanged() {
  std::lock_guard guard(CountLock);
  ChangeCount.fetch_add(1);
}

void TFolderWatchThread::ResetCount() {
  std::lock_guard guard(CountLock);
  ChangeCount.store(0);
}

// Clears the changes that a rebuild has seen; those counted while it ran bring
// another rebuild, so the files closed last in a copy are not left out.
void TFolderWatchThread::ClearSeen(int32_t seen) {
  std::lock_guard guard(CountLock);
  ChangeCount.store(std::max(0, ChangeCount.load() - seen));
}

void TFolderWatchThread::WatchLoop(const std::stop_token& stop) {
  while (SleepOnePass(stop)) {
    try {
      const int32_t seen = ChangeCount.load();
      if (seen <= 0 && !(Watching && OwnerModule.SettleDue())) continue;
      if (OwnerModule.BuildFileList(stop)) ClearSeen(seen);
    } catch (...) {
      // A failed rebuild leaves the count as it is: the next pass tries again.
    }
  }
}

// False once the thread is asked to stop, at once, whatever is left of the pass.
bool TFolderWatchThread::SleepOnePass(const std::stop_token& stop) {
  std::unique_lock lock(SleepLock);
  SleepEnd.wait_for(lock, stop, PollInterval, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace zv
