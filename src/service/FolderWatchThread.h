#pragma once

// The release folder watch: keeps the published list in step with the folder.
//
// Owns a folder monitor, the pending change count and a poll thread. Each burst
// of changes below the watched folder raises ChangeCount once (FolderChanged, on
// the monitor's thread); every 1600 ms the poll thread looks at the count and,
// while it is above zero, has the owner rebuild the list. A rebuild that published
// clears the changes counted before it began; one counted while it ran brings
// another rebuild; so does an owner whose list is due to be built once more
// (TFileListOwner::SettleDue), while a folder is watched.
//
// Threads: the controlling thread constructs, destroys and calls StartWatch and
// StopWatch; FolderChanged runs on the monitor's watcher threads; WatchLoop on
// the poll thread. CountLock is taken for every write of ChangeCount and only
// around that write; the poll thread reads the count atomically without it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "fs/FolderMonitor.h"
#include "settings/WatchMode.h"

namespace zv {

// What the watch rebuilds: the owner of the published list.
class TFileListOwner {
 public:
  virtual ~TFileListOwner() = default;
  // Rebuilds and publishes the list; true once it is published. May raise, and
  // abandons the build at a safe point, publishing nothing, once `stop` is requested.
  virtual bool BuildFileList(std::stop_token stop) = 0;
  // Whether a rebuild is due though nothing changed since the last one.
  virtual bool SettleDue() const { return false; }
};

class TFolderWatchThread {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{1600};
  static constexpr uint32_t kDelayTime = 200;
  static constexpr TFileChangeFilters kFilter = fnFileName | fnDirName | fnSize | fnCreation;
  static constexpr std::chrono::milliseconds kDefaultPollPeriod{5000};

  // Starts the poll thread at once; nothing is watched yet. `pollInterval` is for
  // tests that cannot wait for real passes.
  // `makeMonitor` makes the event monitor: the host's, or a test's.
  explicit TFolderWatchThread(TFileListOwner& owner,
                              std::chrono::milliseconds pollInterval = kPollInterval,
                              const TFolderMonitorFactory& makeMonitor = MakeFolderMonitor);
  // Stops watching (dropping an open window), then stops the poll thread: its sleep
  // ends at once, and a rebuild in progress is abandoned at a safe point.
  ~TFolderWatchThread();
  TFolderWatchThread(const TFolderWatchThread&) = delete;
  TFolderWatchThread& operator=(const TFolderWatchThread&) = delete;

  // Watches `folder` afresh, by `mode`, with the count reset once the old monitor
  // can report nothing more: changes it was still gathering bring no rebuild (a poll walks the
  // tree every `pollPeriod`). A folder that does not exist is not watched, without
  // an error; a refusal of the system raises TSystemError.
  void StartWatch(const std::string& folder, TWatchMode mode = TWatchMode::Auto,
                  std::chrono::milliseconds pollPeriod = kDefaultPollPeriod);
  // Whether the running watch polls (for reports).
  bool Polling() const { return UsesPolling; }
  void StopWatch();

  int32_t PendingChanges() const { return ChangeCount.load(); }

 private:
  void FolderChanged();
  void ResetCount();
  void ClearSeen(int32_t seen);
  void WatchLoop(const std::stop_token& stop);
  bool SleepOnePass(const std::stop_token& stop);

  std::unique_ptr<TFolderMonitor> MakeMonitor(const std::string& folder, TWatchMode mode,
                                              std::chrono::milliseconds pollPeriod);

  TFileListOwner& OwnerModule;
  const TFolderMonitorFactory MakeEventMonitor;
  // Controlling thread only; null only while StartWatch replaces it.
  std::unique_ptr<TFolderMonitor> Monitor;
  std::atomic<bool> UsesPolling{false};  // written by the controlling thread; read by any
  std::atomic<bool> Watching{false};     // between StartWatch and StopWatch; the same
  std::atomic<int32_t> ChangeCount{0};   // written under CountLock
  std::mutex CountLock;
  const std::chrono::milliseconds PollInterval;
  std::mutex SleepLock;  // only for the poll thread's timed sleep
  std::condition_variable_any SleepEnd;
  std::jthread PollThread;  // last: it starts once everything it reads exists
};

}  // namespace zv
