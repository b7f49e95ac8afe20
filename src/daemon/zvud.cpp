// zvud: publishes a release folder to update clients, without a window.
//
// Runs the start action of the window (folder check, version text, list build,
// service start), then serves until SIGINT or SIGTERM. Log lines go to standard
// error.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "daemon/DaemonLog.h"
#include "daemon/ZvudOptions.h"
#include "platform/ProcessLimits.h"
#include "service/ZVUDataModuleUnit.h"

namespace zv {
namespace {

constexpr char kReleasePathWrong[] = "软件发布路径设置错误.";

std::string BuildSummary(const TBuildReport& report) {
  char text[160];
  std::snprintf(text, sizeof text, "%zu files, %lld bytes, list built in %.3f s", report.Files,
                static_cast<long long>(report.Bytes),
                std::chrono::duration<double>(report.Elapsed).count());
  return text;
}

void ReportSkippedNames(const TBuildReport& report) {
  for (const std::string& name : report.SkippedNames) {
    Log(TLogLevel::Warning, "left out of the list, no client can name it: " + PrintableName(name));
  }
}

bool IsExistingFolder(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

// Logs every build: the names left out, and after the first, one line per rebuild.
// Set once, before the first build, since rebuilds call it from the poll thread.
class TBuildLog {
 public:
  void Attach(TZVUDataModule& module) {
    module.OnFileListBuilt = [this](const TBuildReport& report) { Built(report); };
  }
  // The report of the start action's own build, taken before the service runs.
  const TBuildReport& FirstBuild() const { return First; }
  void ServiceStarted() { Started = true; }

 private:
  void Built(const TBuildReport& report) {
    ReportSkippedNames(report);
    if (Started) {
      Log(TLogLevel::Info, "file list rebuilt: " + BuildSummary(report));
    } else {
      First = report;
    }
  }

  TBuildReport First;  // written before Started, by the start action's thread
  std::atomic<bool> Started{false};
};

// The start action of the window. Returns whether the service runs.
bool StartAction(TZVUDataModule& module, TBuildLog& buildLog, const TZvudOptions& options,
                 const std::string& appVersion) {
  if (!IsExistingFolder(options.ReleaseDir)) {
    Log(TLogLevel::Error, kReleasePathWrong);
    return false;
  }
  module.SetSettings({appVersion, options.ReleaseDir, options.UpgradeType});
  try {
    module.BuildFileList();
  } catch (const std::exception& error) {
    Log(TLogLevel::Error, std::string("the file list cannot be built: ") + error.what());
    return false;
  }
  buildLog.ServiceStarted();
  const bool active = module.StartService(options.Port);
  Log(active ? TLogLevel::Info : TLogLevel::Error, module.StatusText());
  if (active) {
    Log(TLogLevel::Info, "publishing " + options.ReleaseDir + ": " +
                             BuildSummary(buildLog.FirstBuild()) + ", port " +
                             std::to_string(module.ListeningPort()));
  }
  return active;
}

// Blocks the stop signals in this thread and every thread started after it, so
// that only WaitForStopSignal receives them.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

int WaitForStopSignal(const sigset_t& signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  return received;
}

int Run(int argc, char** argv) {
  int exitCode = 0;
  const auto options = ParseZvudOptions(argc, argv, exitCode);
  if (!options) return exitCode;
  const auto appVersion = VersionText(options->AppVersion);
  if (!appVersion) {
    std::cerr << "zvud: --app-version takes four numbers joined by \".\", such as 1.0.0.0\n";
    return 2;
  }
  if (RaiseOpenFileLimit() < 0) Log(TLogLevel::Warning, "the open-file limit cannot be raised");
  const sigset_t stopSignals = BlockStopSignals();

  TBuildLog buildLog;  // outlives the module, whose poll thread reports to it
  TZVUDataModule module;
  buildLog.Attach(module);
  if (!StartAction(module, buildLog, *options, *appVersion)) return 1;
  const int signal = WaitForStopSignal(stopSignals);
  Log(TLogLevel::Info, std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  module.StopService();
  Log(TLogLevel::Info, module.StatusText());
  return 0;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) { return zv::Run(argc, argv); }
