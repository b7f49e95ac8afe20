#include "service/FolderWatchThread.h"

namespace zv {

TFolderWatchThread::TFolderWatchThread(TFileListOwner& owner,
                                       std::chrono::milliseconds pollInterval)
    : OwnerModule(owner), Monitor(MakeFolderMonitor()), PollInterval(pollInterval) {
  Monitor->DelayTime = kDelayTime;
  Monitor->Filter = kFilter;
  Monitor->MonitorSubtree = true;
  Monitor->OnChange = [this] { FolderChanged(); };
  PollThread = std::jthread([this](const std::stop_token& stop) { WatchLoop(stop); });
}

TFolderWatchThread::~TFolderWatchThread() {
  Monitor.reset();
  PollThread.request_stop();
  PollThread.join();
}

void TFolderWatchThread::StartWatch(const std::string& folder) {
  ResetCount();
  Monitor->SetActive(false);
  Monitor->FolderName = folder;
  Monitor->SetActive(true);
}

void TFolderWatchThread::StopWatch() { Monitor->SetActive(false); }

void TFolderWatchThread::FolderChanged() {
  std::lock_guard guard(CountLock);
  ChangeCount.fetch_add(1);
}

void TFolderWatchThread::ResetCount() {
  std::lock_guard guard(CountLock);
  ChangeCount.store(0);
}

void TFolderWatchThread::WatchLoop(const std::stop_token& stop) {
  while (SleepOnePass(stop)) {
    try {
      if (ChangeCount.load() <= 0) continue;
      if (OwnerModule.BuildFileList(stop)) ResetCount();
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
