#pragma once

// zvud's side of the service: the window's start action without a window, and
// the log of every build.
//
// Threads: the main thread starts, stops and restarts; TBuildLog is also called
// from the watch's poll thread after each rebuild.

#include <atomic>
#include <mutex>

#include "daemon/ZvudOptions.h"
#include "service/ZVUDataModuleUnit.h"

namespace zv {

// Logs every build: the names left out, and after the first, one line per rebuild.
// It must outlive the data module, whose poll thread reports to it.
class TBuildLog {
 public:
  // Before the module's first build: the poll thread reads the handler later.
  void Attach(TZVUDataModule& module);
  // Around the start action's own build: its report is kept, not logged.
  void StartActionBegins() { Started = false; }
  void ServiceStarted() { Started = true; }
  TBuildReport StartActionBuild() const;

 private:
  void Built(const TBuildReport& report);

  mutable std::mutex Lock;
  TBuildReport First;  // guarded by Lock
  std::atomic<bool> Started{false};
};

// Reads the settings (file and command line) and runs the start action of the
// window: folder check, settings into the module, list build, service start.
// Logs the outcome; returns whether the service runs.
bool StartZvud(TZVUDataModule& module, TBuildLog& buildLog, const TZvudOptions& options);

// SIGHUP: reads the settings again, stops the service and starts it as Apply
// does. A start that fails leaves the service stopped, with the reason logged.
void RestartZvud(TZVUDataModule& module, TBuildLog& buildLog, const TZvudOptions& options);

}  // namespace zv
