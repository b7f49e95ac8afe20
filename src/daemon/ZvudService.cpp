#include "daemon/ZvudService.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "daemon/DaemonLog.h"
#include "daemon/LogRateLimit.h"
#include "daemon/SystemdNotify.h"
#include "daemon/ZvudCheck.h"
#include "fs/FolderMonitor.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

// The port of the running service, for the status line of a rebuild, which runs
// on the watch's thread while the main thread may be starting or stopping.
std::atomic<uint16_t> ServingPort{0};

std::string BuildSummary(const TBuildReport& report) {
  char text[160];
  std::snprintf(text, sizeof text, "%zu files, %lld bytes, list built in %.3f s", report.Files,
                static_cast<long long>(report.Bytes),
                std::chrono::duration<double>(report.Elapsed).count());
  return text;
}

// The service runs on, but the list will not follow the folder: an error the
// administrator must see, with the cause and, for a limit, how to raise it.
void LogWatchFailure(int code) {
  std::string text =
      "the release folder cannot be watched, changes in it will not reach the list: " +
      std::string(std::strerror(code));
  const std::string hint = WatchLimitHint(code);
  if (!hint.empty()) text += " (" + hint + ")";
  Log(TLogLevel::Error, text);
}

void LogOutcome(const TStartOutcome& outcome, const TPublishRequest& request,
                uint16_t listeningPort) {
  using TResult = TStartOutcome::TResult;
  switch (outcome.Result) {
    case TResult::PathWrong:
    case TResult::NotListening:
      Log(TLogLevel::Error, outcome.Text);
      break;
    case TResult::BuildFailed:
      Log(TLogLevel::Error, "the file list cannot be built: " + outcome.Text);
      break;
    case TResult::Abandoned:
      Log(TLogLevel::Info, "the start was abandoned");
      break;
    case TResult::Started:
      if (outcome.WatchError != 0) {
        LogWatchFailure(outcome.WatchError);
      } else {
        Log(TLogLevel::Info, outcome.Text);
      }
      Log(TLogLevel::Info, "publishing " + request.Settings.ReleasePath + ": " +
                               BuildSummary(outcome.Build) + ", port " +
                               std::to_string(listeningPort));
      break;
  }
}

void LogBuild(const TBuildReport& report) {
  for (const std::string& name : report.SkippedNames) {
    Log(TLogLevel::Warning, "left out of the list, no client can name it: " + PrintableText(name));
  }
  if (report.ByWatch) Log(TLogLevel::Info, "file list rebuilt: " + BuildSummary(report));
}

std::string RefusalLine(size_t count, const std::string& peer) {
  const std::string why = ", not a balancer trusted to send PROXY headers (--proxy-from)";
  if (count == 1) return "refused a connection from " + peer + why;
  return "refused " + std::to_string(count) +
         " connections since the last such line, the latest from " + peer + why;
}

}  // namespace

void AttachBuildLog(TZVUDataModule& module) {
  module.OnFileListBuilt = [&module](const TBuildReport& report) {
    LogBuild(report);
    if (report.ByWatch) {
      NotifyStatus(PublishingStatus(module.Settings().ReleasePath, report, ServingPort));
    }
  };
}

void AttachConnectionLog(TZVUDataModule& module) {
  module.OnConnected = [](const TTcpConnection& connection) {
    if (connection.ProxyIP().empty()) return;
    Log(TLogLevel::Info,
        "client " + connection.PeerIP() + " connected through " + connection.ProxyIP());
  };
}

void AttachRefusalLog(TZVUDataModule& module) {
  auto limit = std::make_shared<TLogRateLimit>(kRefusalLogPeriod);
  module.OnRefused = [limit](const std::string& peer) {
    const size_t count = limit->Count(TLogRateLimit::TClock::now());
    if (count > 0) Log(TLogLevel::Warning, RefusalLine(count, peer));
  };
}

bool StartZvud(TReleasePublisher& publisher, const TZvudOptions& options,
               const std::stop_token& stop) {
  TZvudSettings settings;
  try {
    settings = LoadCheckedZvudSettings(options);
  } catch (const std::exception& error) {
    Log(TLogLevel::Error, options.ConfigFile + ": " + error.what());
    return false;
  }
  const TPublishRequest request{{settings.AppVersion, settings.ReleaseDir, settings.UpgradeType},
                                settings.Port,
                                std::chrono::seconds(settings.SendTimeout),
                                settings.Watch,
                                std::chrono::seconds(settings.PollSeconds),
                                settings.ProxyProtocol,
                                settings.ProxyFrom};
  const TStartOutcome outcome = publisher.Start(request, stop);
  const uint16_t port = publisher.DataModule().ListeningPort();
  LogOutcome(outcome, request, port);
  if (outcome.Result == TStartOutcome::TResult::Started && settings.ProxyProtocol) {
    Log(TLogLevel::Info,
        "every connection must begin with a PROXY header naming its client; one without it is "
        "closed");
    Log(TLogLevel::Info, "trusting PROXY headers from " + AddressPrefixesText(settings.ProxyFrom) +
                             "; connections from other peers are refused");
  }
  if (outcome.Result == TStartOutcome::TResult::Started && publisher.DataModule().WatchPolls()) {
    Log(TLogLevel::Info, "the release folder is polled every " +
                             std::to_string(settings.PollSeconds) +
                             " s: its file system reports no changes, or polling was asked for");
  }
  if (outcome.Result != TStartOutcome::TResult::Started) return false;
  ServingPort = port;
  NotifyReady(PublishingStatus(request.Settings.ReleasePath, outcome.Build, port));
  return true;
}

void RestartZvud(TReleasePublisher& publisher, const TZvudOptions& options) {
  NotifyReloading();
  Log(TLogLevel::Info, "reloading " + options.ConfigFile);
  Log(TLogLevel::Info, publisher.Stop());
  if (!StartZvud(publisher, options)) {
    Log(TLogLevel::Error, "the service stays stopped until the next SIGHUP");
    // The reload has ended, though nothing is served: systemd must stop waiting.
    NotifyReady("stopped: the reload failed, see the log; correct the settings and reload");
  }
}

}  // namespace zv
