// zvud: publishes a release folder to update clients, without a window.
//
// Reads UpgradeServer.ini (beside zvud, or --config), lays the command line over
// it and runs the start action, then serves until SIGINT or SIGTERM.
// SIGHUP reads the settings again and restarts the service. Log lines go to
// standard error.

#include <signal.h>

#include "daemon/DaemonLog.h"
#include "daemon/ZvudService.h"
#include "platform/Process.h"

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
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

int NextSignal(const sigset_t& signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  return received;
}

int Run(int argc, char** argv) {
  int exitCode = 0;
  const auto options = ParseZvudOptions(argc, argv, exitCode);
  if (!options) return exitCode;
  if (RaiseOpenFileLimit() < 0) Log(TLogLevel::Warning, "the open-file limit cannot be raised");
  const sigset_t signals = BlockServiceSignals();

  TZVUDataModule module;
  module.AcceptPortZero(true);  // port 0: the system chooses, the log says which
  AttachBuildLog(module);
  TReleasePublisher publisher(module);
  if (!StartZvud(publisher, *options)) return 1;
  for (int signal; (signal = NextSignal(signals)) == SIGHUP;) RestartZvud(publisher, *options);
  Log(TLogLevel::Info, "stopping");
  Log(TLogLevel::Info, publisher.Stop());
  return 0;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) { return zv::Run(argc, argv); }
