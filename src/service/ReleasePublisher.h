#pragma once

// The publisher of a release folder: the one start action of every front end.
//
// A start checks the folder, hands the settings over to the data module, builds
// and publishes the list, then starts listening and watching; a stop ends all of
// that. The window runs a start on its worker thread, zvud on its main thread;
// both get the same outcome to show or log.
//
// Threads: Start and Stop may be called from any thread. ActionLock serialises
// whole actions, so a start never overlaps a stop; before waiting for it, each
// action abandons the build in flight (TZVUDataModule::AbandonBuilds), so a new
// start or a stop does not wait for an old folder's build to finish.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>

#include "catalog/CommonUnit.h"
#include "service/ZVUDataModuleUnit.h"

namespace zv {

struct TPublishRequest {
  TServiceSettings Settings;
  int32_t Port = 9000;
  // How long a reply may make no progress before its connection ends; 0: never.
  std::chrono::milliseconds SendTimeout = TTcpServerSettings::kDefaultSendTimeout;
  TWatchMode WatchMode = TWatchMode::Auto;
  std::chrono::milliseconds PollPeriod = TFolderWatchThread::kDefaultPollPeriod;
  // Whether connections come through a load balancer that names each client in
  // a PROXY header; a connection without one is closed.
  bool ProxyProtocol = false;
  // The balancers allowed to send that header; connections from others are refused.
  TAddressPrefixes ProxyFrom = LoopbackPrefixes();
};

struct TStartOutcome {
  enum class TResult {
    PathWrong,     // the folder is refused: nothing was handed over
    BuildFailed,   // the list could not be built: the service was not started
    Abandoned,     // stopped by the caller, or overtaken by a newer start or a stop
    Started,       // the list is published and the server listens
    NotListening,  // the list is published, the server could not listen
  };
  TResult Result = TResult::PathWrong;
  // PathWrong: its status text; BuildFailed: the error; Started and NotListening:
  // the module's status text.
  std::string Text;
  TBuildReport Build;  // Started and NotListening
  // Started: the system's error code when the folder cannot be watched (the list
  // then stays as built until the next start), 0 when it is watched.
  int WatchError = 0;
  // NotListening: the system's error code of the listening socket.
  int ListenError = 0;
};

class TReleasePublisher {
 public:
  explicit TReleasePublisher(TZVUDataModule& module) : Module(module) {}
  TReleasePublisher(const TReleasePublisher&) = delete;
  TReleasePublisher& operator=(const TReleasePublisher&) = delete;

  // The start action. `progress` (may be null) counts the build's files; once
  // `stop` is requested the build is abandoned. Never raises.
  TStartOutcome Start(const TPublishRequest& request, const std::stop_token& stop = {},
                      TScanProgress* progress = nullptr);
  // Stops the watch and the server; returns the module's status text.
  std::string Stop();

  TZVUDataModule& DataModule() { return Module; }

 private:
  TZVUDataModule& Module;
  std::mutex ActionLock;
};

}  // namespace zv
