// zvud: publishes a release folder to update clients, without a window.
//
// Reads UpgradeServer.ini (beside zvud, or --config), lays the command line over
// it and runs the start action, then serves until SIGINT or SIGTERM.
// SIGHUP reads the settings again and restarts the service; SIGUSR1 reopens the
// access log. Starts and reloads run on a thread of their own, so that the main
// thread only takes signals and never waits on a file or a build. Log lines go
// to standard error.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "daemon/DaemonLog.h"
#include "daemon/SystemdNotify.h"
#include "daemon/ZvudCheck.h"
#include "daemon/ZvudObservation.h"
#include "daemon/ZvudService.h"
#include "platform/Process.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

// Blocks the signals that zvud waits for in this thread and every thread started
// after it, so that only the main thread's sigwait receives them.
sigset_t BlockServiceSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The next of `signals`, or 0 when none came within `timeout`.
int NextSignal(const sigset_t& signals, std::chrono::milliseconds timeout) {
  const timespec wait{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<long>(timeout.count() % 1000) * 1'000'000};
  const int received = sigtimedwait(&signals, nullptr, &wait);
  return received > 0 ? received : 0;
}

// A start or a reload runs beside the wait for signals, so that a stop signal
// ends zvud at once even while a large release is still being digested.
class TServiceAction {
 public:
  // `action` returns whether the service runs after it.
  explicit TServiceAction(std::function<bool(const std::stop_token&)> action)
      : Thread([this, action = std::move(action)](const std::stop_token& stop) {
          Succeeded = action(stop);
          Ended = true;
        }) {}

  // The action has ended without the service running.
  bool Failed() const { return Ended && !Succeeded; }
  bool Running() const { return !Ended; }
  // Abandons the action if it still runs, and waits for it.
  void Abandon() {
    Thread.request_stop();
    if (Thread.joinable()) Thread.join();
  }

 private:
  std::atomic<bool> Succeeded{false};
  std::atomic<bool> Ended{false};
  std::jthread Thread;  // last: it starts once the flags exist
};

// Serves until SIGINT or SIGTERM; SIGHUP restarts with the settings read again,
// SIGUSR1 reopens the access log and leaves the service alone. A signal that
// comes while a start or a reload runs abandons it first.
int Serve(TServiceControl& control, const TZvudOptions& options, const sigset_t& signals,
          TZvudObservation& observation) {
  constexpr std::chrono::milliseconds kActionPoll{50};
  constexpr std::chrono::hours kIdle{1};
  auto action = std::make_unique<TServiceAction>(
      [&](const std::stop_token& stop) { return StartZvud(control, options, stop); });
  bool firstDecides = true;  // until a signal comes, a failed first start ends zvud
  for (;;) {
    // Looked at before each wait: a start that has ended is not waited for again.
    if (firstDecides && action->Failed()) return 1;
    const int signal = NextSignal(signals, action->Running() ? kActionPoll : kIdle);
    if (signal == 0) continue;
    if (signal == SIGUSR1) {
      observation.ReopenAccessLog();
      continue;
    }
    control.DataModule().AbandonBuilds();
    action->Abandon();
    firstDecides = false;
    if (signal != SIGHUP) break;
    action = std::make_unique<TServiceAction>([&](const std::stop_token& stop) {
      RestartZvud(control, options, stop);
      return true;
    });
  }
  NotifyStopping();
  Log(TLogLevel::Info, "stopping");
  Log(TLogLevel::Info, control.Stop());
  return 0;
}

// The metrics endpoint's address, from the command line or the settings file.
std::optional<TListenAddress> MetricsAddress(const TZvudOptions& options) {
  const TDirective& metrics = DirectiveOf<&TSettings::Metrics>();
  if (const std::string* given = GivenText(options, metrics)) {
    TSettings settings;
    TakeText(metrics, *given, settings);
    return settings.Metrics;
  }
  try {
    return LoadCheckedZvudSettings(options, TMissingSettings::Defaults).Metrics;
  } catch (const std::exception& error) {
    throw std::runtime_error(options.ConfigFile + ": " + error.what());
  }
}

int Run(int argc, char** argv) {
  int exitCode = 0;
  const auto options = ParseZvudOptions(argc, argv, exitCode);
  if (!options) return exitCode;
  if (options->Check) return RunZvudCheck(*options);
  const long limit = RaiseOpenFileLimit();
  if (limit < 0) {
    Log(TLogLevel::Warning, "the open-file limit cannot be raised");
  } else {
    Log(TLogLevel::Info, "open-file limit: " + std::to_string(limit) + " descriptors");
  }
  const sigset_t signals = BlockServiceSignals();

  TZVUDataModule module;
  module.AcceptPortZero(true);  // port 0: the system chooses, the log says which
  AttachBuildLog(module);
  AttachRolloutLog(module);
  AttachConnectionLog(module);
  AttachRefusalLog(module);
  AttachAcceptFailureLog(module);
  TServiceControl control(module);
  std::unique_ptr<TZvudObservation> observation;
  try {
    const std::optional<TListenAddress> metrics = MetricsAddress(*options);
    observation = std::make_unique<TZvudObservation>(module, *options, metrics);
    KeepMetricsAddress(metrics);
  } catch (const std::exception& error) {
    Log(TLogLevel::Error, PrintableText(error.what()));
    return 1;
  }
  // Serve stops the service before it returns, so no reply reaches the access
  // log once it is gone.
  return Serve(control, *options, signals, *observation);
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) { return zv::Run(argc, argv); }
