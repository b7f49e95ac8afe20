/*
 * Carries out starts and reloads of the service and turns what happens into log lines and systemd
 * notifications. A start and a reload share one path: settings become a request, the control acts
 * on it, and the outcome is logged before systemd hears of it. Between them, handlers hung on the
 * module report rebuilds, rollout steps, connections and refusals from the threads that raise
 * them. Two values outlive a single action: the serving port, an atomic, and the metrics address,
 * kept under a mutex and set before the first start so that a later change can be noticed.
 */
#include "daemon/ZvudService.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/DaemonLog.h"
#include "daemon/DescriptorLimit.h"
#include "daemon/LogRateLimit.h"
#include "daemon/RolloutText.h"
#include "daemon/SystemdNotify.h"
#include "daemon/ZvudCheck.h"
#include "fs/FolderMonitor.h"
#include "platform/Process.h"
#include "rollout/RolloutRule.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

// The port of the running service, for the status line of a rebuild, which runs
// on the watch's thread while the main thread may be starting or stopping.
std::atomic<uint16_t> ServingPort{0};

// A build of 12 files and 3456 bytes that took 250 ms gives "12 files, 3456 bytes, list built in
// 0.250 s". The cast makes the byte count match %lld whatever integer type the report uses, and
// snprintf would cut an overlong text, not overrun the buffer.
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
  // An empty hint means there is no advice for this error, and the line then ends with the
  // system's own text.
  const std::string hint = WatchLimitHint(code);
  if (!hint.empty()) text += " (" + hint + ")";
  Log(TLogLevel::Error, text);
}

void LogOutcome(const TStartOutcome& outcome, const TStartRequest& request,
                uint16_t listeningPort) {
  using TResult = TStartOutcome::TResult;
  switch (outcome.Result) {
    case TResult::PathWrong:
    case TResult::NotListening:
      // These two outcomes bring a complete sentence, while the text of a failed build is just the
      // reason and gets its lead-in below.
      Log(TLogLevel::Error, outcome.Text);
      break;
    case TResult::BuildFailed:
      Log(TLogLevel::Error, "the file list cannot be built: " + outcome.Text);
      break;
    case TResult::Abandoned:
      Log(TLogLevel::Info, "the start was abandoned");
      break;
    case TResult::Started:
      // A kept service has no new list or port to report, so this case ends before the publishing
      // line.
      if (outcome.ServiceKept) {
        Log(TLogLevel::Info,
            "the release settings are unchanged: the service, its list and its connections run on");
        break;
      }
      // A failed watch does not fail the start: the error replaces the outcome's text, and the
      // publishing line follows in both cases.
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
  const bool candidate = report.Release == TRelease::Candidate;
  const std::string list = candidate ? "the candidate's list" : "the list";
  // Skipped names are logged whoever asked for the build. The summary below is for the watch's
  // rebuilds alone, because LogOutcome and LogRollout already print it for a start or a reload.
  for (const std::string& name : report.SkippedNames) {
    Log(TLogLevel::Warning,
        "left out of " + list + ", no client can name it: " + PrintableText(name));
  }
  if (report.ByWatch) {
    Log(TLogLevel::Info, (candidate ? "candidate file list rebuilt: " : "file list rebuilt: ") +
                             BuildSummary(report));
  }
}

// A rebuild of the watch that published nothing: the clients keep the list they get.
std::string BuildFailureLine(const TBuildFailure& failure, size_t count) {
  const bool candidate = failure.Release == TRelease::Candidate;
  const std::string folder =
      (candidate ? "the candidate folder " : "the release folder ") + PrintableText(failure.Folder);
  // Leaves before `count` and the failure's text are used, so a missing folder reads the same
  // however often it is reported.
  if (failure.FolderMissing) {
    return folder + " is missing: clients keep the list published before" +
           (candidate ? " (the current release until the candidate's first list)" : "") +
           "; it is built again when the folder is back";
  }
  std::string line = "the file list of " + folder +
                     " cannot be rebuilt: " + PrintableText(failure.Text) +
                     "; clients keep the list published before";
  // The count includes the failure being logged: 1 adds nothing, while 6 adds "6 failed rebuilds
  // since the last such line".
  if (count > 1) line += "; " + std::to_string(count) + " failed rebuilds since the last such line";
  return line;
}

// The rollout as a start or a reload leaves it, with the candidate's build.
void LogRollout(const TStartRequest& request, const TStartOutcome& outcome) {
  // Unset when the action brings no candidate build to report; the rollout line at the end is
  // written regardless.
  if (outcome.CandidateBuild) {
    Log(TLogLevel::Info, "candidate " + PrintableText(request.Rollout.CandidatePath) + ": " +
                             BuildSummary(*outcome.CandidateBuild));
  }
  if (outcome.CandidateWatchError != 0) {
    Log(TLogLevel::Error,
        "the candidate folder cannot be watched, changes in it will not reach its list: " +
            std::string(std::strerror(outcome.CandidateWatchError)));
  }
  Log(TLogLevel::Info, "rollout: " + RolloutSummary(request.Rollout, RolloutClock()));
}

std::string AcceptFailureLine(size_t count, int error) {
  std::string line =
      "the update port cannot take connections: " + std::string(std::strerror(error));
  // Both codes mean that descriptors ran out, where the limit helps the reader; other errors are
  // told by the system's text alone.
  if (error == EMFILE || error == ENFILE) {
    line += " (the open-file limit is " + std::to_string(OpenFileLimit()) + " descriptors)";
  }
  if (count > 1) line += "; " + std::to_string(count) + " failed tries since the last such line";
  return line + "; the clients wait in the listen queue until it can again";
}

std::string RefusalLine(size_t count, const std::string& peer) {
  // The option's name comes from the table of directives, so the message follows it if the option
  // is renamed.
  const std::string why = ", not a balancer trusted to send PROXY headers (" +
                          std::string(DirectiveOf<&TSettings::ProxyFrom>().Option) + ")";
  if (count == 1) return "refused a connection from " + peer + why;
  return "refused " + std::to_string(count) +
         " connections since the last such line, the latest from " + peer + why;
}

}  // namespace

void AttachBuildLog(TZVUDataModule& module) {
  // The handler is stored in the module it refers to, so the module must stay at its address for
  // as long as handlers can run.
  module.OnFileListBuilt = [&module](const TBuildReport& report) {
    LogBuild(report);
    // The status line describes the current release, so a candidate's rebuild leaves it alone. A
    // start's or reload's own build is left to ServiceStarted, which notifies once the new port is
    // known; until then ServingPort holds the earlier one, or 0.
    if (report.ByWatch && report.Release == TRelease::Current) {
      NotifyStatus(PublishingStatus(module.Settings().ReleasePath, report, ServingPort));
    }
  };
  // A rebuild that fails is tried again at each pass of the watch: one line a period.
  auto limit = std::make_shared<TLogRateLimit>(kRefusalLogPeriod);
  // Sharing the limiter by pointer lets it outlive this function and keeps one count even if the
  // handler is copied.
  module.OnBuildFailed = [&module, limit](const TBuildFailure& failure) {
    // A missing folder goes past the limiter: it is logged whenever it is reported and does not
    // add to the count of the other failures.
    if (failure.FolderMissing) {
      Log(TLogLevel::Warning, BuildFailureLine(failure, 1));
      if (failure.Release == TRelease::Current) NotifyStatus(module.StatusText());
      return;
    }
    const size_t count = limit->Count(TLogRateLimit::TClock::now());
    // Zero means that this failure is held back within the period; it is counted in the next line
    // that is written.
    if (count > 0) Log(TLogLevel::Error, BuildFailureLine(failure, count));
  };
}

void AttachRolloutLog(TZVUDataModule& module) {
  module.OnRolloutStep = [](const TRolloutSettings& rollout, uint32_t share) {
    Log(TLogLevel::Info, "rollout step: " + RolloutStepText(rollout, share, RolloutClock()));
  };
}

void AttachConnectionLog(TZVUDataModule& module) {
  module.OnConnected = [](const TTcpConnection& connection) {
    // No balancer named a client for this connection, as with one that came directly, so there is
    // no pair of addresses to log.
    if (connection.ProxyIP().empty()) return;
    Log(TLogLevel::Info,
        "client " + connection.PeerIP() + " connected through " + connection.ProxyIP());
  };
}

void AttachRefusalLog(TZVUDataModule& module) {
  // A limiter of its own, so that a flood of refusals cannot hold back the lines about failed
  // builds or failed accepts.
  auto limit = std::make_shared<TLogRateLimit>(kRefusalLogPeriod);
  module.OnRefused = [limit](const std::string& peer) {
    const size_t count = limit->Count(TLogRateLimit::TClock::now());
    // The peer is that of the latest refusal; those held back before it survive as a number. Three
    // held back and then one logged read as "refused 4 connections".
    if (count > 0) Log(TLogLevel::Warning, RefusalLine(count, peer));
  };
}

void AttachAcceptFailureLog(TZVUDataModule& module) {
  auto limit = std::make_shared<TLogRateLimit>(kRefusalLogPeriod);
  module.OnAcceptFailed = [limit](int error) {
    const size_t count = limit->Count(TLogRateLimit::TClock::now());
    // A burst may mix several errors, and the line names the latest while counting them together.
    if (count > 0) Log(TLogLevel::Warning, AcceptFailureLine(count, error));
  };
}

namespace {

// Needed because the main thread sets the address while the thread of a start or a reload compares
// it.
std::mutex MetricsLock;
// Set once before the first start; unset (no warning) until then.
std::optional<std::optional<TListenAddress>> MetricsInForce;  // guarded by MetricsLock

// The metrics endpoint lasts the whole run: settings that name another address
// say that it takes a restart.
void WarnIfMetricsMoved(const std::optional<TListenAddress>& address) {
  std::lock_guard guard(MetricsLock);
  // The outer optional tells whether an address was given yet, the inner one whether there is an
  // endpoint at all, so going from none to an address counts as a change. The stored value is not
  // updated here, so a later reload with the same differing address warns again.
  if (!MetricsInForce || address == *MetricsInForce) return;
  const auto text = [](const std::optional<TListenAddress>& one) {
    return one ? ListenAddressText(*one) : std::string("none");
  };
  Log(TLogLevel::Warning, std::string(DirectiveOf<&TSettings::Metrics>().Name) + " is now " +
                              text(address) + ", but the metrics endpoint stays " +
                              text(*MetricsInForce) + " until zvud restarts");
}

// The start request of the settings file and the command line; nullopt, logged,
// when they cannot be read. A reload refuses a file that has gone.
std::optional<TStartRequest> ReadStartRequest(const TZvudOptions& options, bool reload) {
  TZvudSettings settings;
  try {
    settings = LoadCheckedZvudSettings(
        options, reload ? TMissingSettings::Refused : TMissingSettings::Defaults);
  } catch (const std::exception& error) {
    // The error's text does not name the file, so its path is put in front.
    Log(TLogLevel::Error, options.ConfigFile + ": " + error.what());
    return std::nullopt;
  }
  WarnIfMetricsMoved(settings.Metrics);
  if (!settings.FileFound) {
    // A missing file that --config named is probably a mistake and gets a warning; without
    // --config it is an ordinary first start. A reload does not come here, since its missing file
    // has already raised.
    Log(options.ConfigGiven ? TLogLevel::Warning : TLogLevel::Info,
        "settings file " + options.ConfigFile +
            " not found: starting on the defaults and the command line");
  }
  TStartRequest request;
  // Filled by position, so the order of version, folder and upgrade type must match the struct's
  // fields.
  request.Settings = {settings.AppVersion, settings.ReleaseDir, settings.UpgradeType};
  request.Service = {.Port = settings.Port,
                     .SendTimeout = std::chrono::seconds(settings.SendTimeout),
                     .RequestTimeout = std::chrono::seconds(settings.RequestTimeout),
                     .ProxyProtocol = settings.ProxyProtocol,
                     .ProxyFrom = settings.ProxyFrom,
                     .WatchMode = settings.Watch,
                     .PollPeriod = std::chrono::seconds(settings.PollSeconds)};
  // Already adjusted to the version by LoadZvudSettings, so it is passed on as it stands.
  request.Rollout = settings.Rollout;
  request.Budgets = settings.Budgets;
  request.KeptBytes = settings.KeptBytes;
  return request;
}

// Logs the outcome of a start or a reload; returns whether the service runs by
// the new request, having told systemd so.
bool ServiceStarted(TServiceControl& control, const TStartRequest& request,
                    const TStartOutcome& outcome, bool reload) {
  // Read after the action has ended: with port 0 in the settings, this is the port the system
  // chose.
  const uint16_t port = control.DataModule().ListeningPort();
  LogOutcome(outcome, request, port);
  // systemd is told nothing here. A failed first start ends in the caller's false, and a failed
  // reload goes on to ReloadFailed, which notifies.
  if (outcome.Result != TStartOutcome::TResult::Started) return false;
  // A first start without a candidate has no rollout worth a line, but a reload may just have
  // removed one, so it is logged then too.
  if (reload || !request.Rollout.CandidatePath.empty()) LogRollout(request, outcome);
  if (reload || request.Budgets != DefaultSettings().Budgets) {
    Log(TLogLevel::Info, "budgets: " + BudgetSummary(request.Budgets));
  }
  const long limit = OpenFileLimit();
  // The initialiser runs before the condition, so a negative limit, meaning unknown, must not
  // reach the unsigned cast: -1 would become a huge number. It is passed as 0, and the test of
  // `limit` then discards the shortage computed from it.
  if (const auto shortage =
          DescriptorShortage(static_cast<uint64_t>(std::max(0L, limit)), request.Budgets);
      limit >= 0 && shortage) {
    Log(TLogLevel::Warning, *shortage);
  }
  if (request.Service.ProxyProtocol) {
    Log(TLogLevel::Info,
        "every connection must begin with a PROXY header naming its client; one without it is "
        "closed");
    Log(TLogLevel::Info, "trusting PROXY headers from " +
                             AddressPrefixesText(request.Service.ProxyFrom) +
                             "; connections from other peers are refused");
  }
  // Asks the module what the watch really does, because polling can also come from the file system
  // and not just from the requested mode.
  if (control.DataModule().WatchPolls()) {
    Log(TLogLevel::Info, "the release folder is polled every " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                request.Service.PollPeriod)
                                                .count()) +
                             " s: its file system reports no changes, or polling was asked for");
  }
  // Set before systemd is notified and after the failure return above, so a failed reload does not
  // replace the port that rebuilds report.
  ServingPort = port;
  if (outcome.ServiceKept) {
    NotifyReady("the rollout and the budgets are reloaded; serving as before on port " +
                std::to_string(port));
  } else {
    NotifyReady(PublishingStatus(request.Settings.ReleasePath, outcome.Build, port));
  }
  return true;
}

// A reload that failed: what runs, runs on as it was; systemd must stop waiting.
void ReloadFailed(TServiceControl& control) {
  // Port 0 means that nothing is listening. This can happen when a SIGHUP abandons the first start
  // and the reload that replaces it fails as well.
  const uint16_t port = control.DataModule().ListeningPort();
  if (port == 0) {
    Log(TLogLevel::Error, "the service stays stopped until the next SIGHUP");
    // Readiness is reported even though nothing serves, because it is what ends the reloading
    // state; the status text carries the failure.
    NotifyReady("stopped: the reload failed, see the log; correct the settings and reload");
    return;
  }
  Log(TLogLevel::Error,
      "the reload failed; the service runs on unchanged: the previous settings, list and port " +
          std::to_string(port));
  NotifyReady("the reload failed, see the log; still serving as before on port " +
              std::to_string(port));
}

}  // namespace

void KeepMetricsAddress(const std::optional<TListenAddress>& address) {
  std::lock_guard guard(MetricsLock);
  // Storing an unset address still sets the outer optional, which turns on the comparison in
  // WarnIfMetricsMoved.
  MetricsInForce = address;
}

bool StartZvud(TServiceControl& control, const TZvudOptions& options, const std::stop_token& stop) {
  const std::optional<TStartRequest> request = ReadStartRequest(options, false);
  if (!request) return false;
  // The start runs to its end while the arguments are evaluated, so ServiceStarted sees the port
  // as the start left it. An abandoned start returns false like a failed one.
  return ServiceStarted(control, *request, control.Start(*request, stop), false);
}

void RestartZvud(TServiceControl& control, const TZvudOptions& options,
                 const std::stop_token& stop) {
  // Opens the reloading state in systemd, which a later notification must close: ready from
  // ServiceStarted or ReloadFailed, or whatever follows an abandoned reload.
  NotifyReloading();
  Log(TLogLevel::Info, "reloading " + options.ConfigFile);
  const std::optional<TStartRequest> request = ReadStartRequest(options, true);
  if (!request) {
    ReloadFailed(control);
    return;
  }
  const TStartOutcome outcome = control.Reload(*request, stop);
  // No notification is sent here, because a reload is abandoned when another signal arrives: a
  // second SIGHUP starts a new reload that reports its own end, and a stop signal leads to the
  // stopping notice.
  if (outcome.Result == TStartOutcome::TResult::Abandoned) {
    Log(TLogLevel::Info, "the reload was abandoned; the service runs on as it was");
    return;
  }
  // ServiceStarted has already logged the cause when it returns false; ReloadFailed adds what
  // still runs and releases systemd.
  if (!ServiceStarted(control, *request, outcome, true)) ReloadFailed(control);
}

}  // namespace zv
