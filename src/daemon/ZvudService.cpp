#include "daemon/ZvudService.h"

#include <cstdio>

#include "daemon/DaemonLog.h"
#include "platform/DisplayText.h"
#include "service/ServerSettings.h"

namespace zv {
namespace {

std::string BuildSummary(const TBuildReport& report) {
  char text[160];
  std::snprintf(text, sizeof text, "%zu files, %lld bytes, list built in %.3f s", report.Files,
                static_cast<long long>(report.Bytes),
                std::chrono::duration<double>(report.Elapsed).count());
  return text;
}

bool BuildFirstList(TZVUDataModule& module) {
  try {
    module.BuildFileList();
    return true;
  } catch (const std::exception& error) {
    Log(TLogLevel::Error, std::string("the file list cannot be built: ") + error.what());
    return false;
  }
}

bool StartAction(TZVUDataModule& module, TBuildLog& buildLog, const TZvudSettings& settings) {
  if (!IsUsableReleasePath(settings.ReleaseDir)) {
    Log(TLogLevel::Error, kReleasePathWrongText);
    return false;
  }
  module.SetSettings({settings.AppVersion, settings.ReleaseDir, settings.UpgradeType});
  buildLog.StartActionBegins();
  if (!BuildFirstList(module)) return false;
  buildLog.ServiceStarted();
  const bool active = module.StartService(settings.Port);
  Log(active ? TLogLevel::Info : TLogLevel::Error, module.StatusText());
  if (active) {
    Log(TLogLevel::Info, "publishing " + settings.ReleaseDir + ": " +
                             BuildSummary(buildLog.StartActionBuild()) + ", port " +
                             std::to_string(module.ListeningPort()));
  }
  return active;
}

}  // namespace

void TBuildLog::Attach(TZVUDataModule& module) {
  module.OnFileListBuilt = [this](const TBuildReport& report) { Built(report); };
}

void TBuildLog::Built(const TBuildReport& report) {
  for (const std::string& name : report.SkippedNames) {
    Log(TLogLevel::Warning, "left out of the list, no client can name it: " + PrintableText(name));
  }
  if (Started) {
    Log(TLogLevel::Info, "file list rebuilt: " + BuildSummary(report));
  } else {
    std::lock_guard guard(Lock);
    First = report;
  }
}

TBuildReport TBuildLog::StartActionBuild() const {
  std::lock_guard guard(Lock);
  return First;
}

bool StartZvud(TZVUDataModule& module, TBuildLog& buildLog, const TZvudOptions& options) {
  TZvudSettings settings;
  try {
    settings = LoadZvudSettings(options);
  } catch (const std::exception& error) {
    Log(TLogLevel::Error, options.ConfigFile + ": " + error.what());
    return false;
  }
  return StartAction(module, buildLog, settings);
}

void RestartZvud(TZVUDataModule& module, TBuildLog& buildLog, const TZvudOptions& options) {
  Log(TLogLevel::Info, "reloading " + options.ConfigFile);
  module.StopService();
  Log(TLogLevel::Info, module.StatusText());
  if (!StartZvud(module, buildLog, options)) {
    Log(TLogLevel::Error, "the service stays stopped until the next SIGHUP");
  }
}

}  // namespace zv
