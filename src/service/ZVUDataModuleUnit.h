#pragma once

// The service core: the hub that the front ends and the tests hold. Its jobs
// live in units of their own: the release list (builds, generations, the list
// published, service/ReleaseList.h), the staged rollout (the candidate release
// and which clients get it, service/Rollout.h), the traffic control (budgets and
// transfer turns, traffic/TrafficControl.h), the service's life (listening
// and watching, status texts, service/ServiceLife.h) and the answering of each
// connection (service/RequestAnswer.h).
//
// Owns the service's activity and the five units, and the callbacks they call.
//
// Threads: StartService, ReplaceService and StopService are called by one thread
// at a time (the service's control, service/ServiceControl.h, serialises them
// for the front ends); BuildFileList runs on any thread: a front end's, a
// window's worker, or the watch's poll thread; ServerExecute runs on the
// server's event-loop threads. The hub takes no lock of its own: each unit's
// header names the locks that guard its fields.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "catalog/CommonUnit.h"
#include "net/TcpServer.h"
#include "service/FolderWatchThread.h"
#include "service/ReleaseList.h"
#include "service/RequestAnswer.h"
#include "service/Rollout.h"
#include "service/ServiceActivity.h"
#include "service/ServiceLife.h"
#include "traffic/TrafficControl.h"

namespace zv {

class TZVUDataModule final {
 public:
  // `pollInterval` is the folder watch's, for tests that cannot wait for real
  // passes; `makeMonitor` its folder monitor, for tests that need a refusal.
  explicit TZVUDataModule(
      std::chrono::milliseconds pollInterval = TFolderWatchThread::kPollInterval,
      const TFolderMonitorFactory& makeMonitor = MakeFolderMonitor);
  ~TZVUDataModule();
  TZVUDataModule(const TZVUDataModule&) = delete;
  TZVUDataModule& operator=(const TZVUDataModule&) = delete;

  // Listens on `start.Port` (1 to 65535) and watches the release folder, with
  // `start` copied for the whole run; a running service is stopped first.
  // Returns whether the server listens; never raises: StatusText tells the
  // outcome, ListenError the system's error code when it cannot listen. When the
  // server listens but the folder cannot be watched, the service runs on with
  // the list it has, StatusText names the folder watch and the system's reason,
  // and WatchError gives the system's error code.
  // The candidate folder is not watched yet: see WatchCandidate.
  bool StartService(const TServiceStart& start) { return Life.Start(start); }
  // A start with every other setting at its default.
  bool StartService(int32_t port) { return StartService(TServiceStart{.Port = port}); }
  // Moves the running service onto `start`, `settings` and `list` (built by
  // BuildUnpublished) without a moment of not listening; when the port cannot be
  // had, nothing changes at all and the refusal says why.
  std::optional<TReplaceRefusal> ReplaceService(const TServiceStart& start,
                                                TServiceSettings settings, TPublishedList list);
  // The system's error code of the last start's listening socket, 0 when it listens.
  int ListenError() const { return Life.ListenError(); }
  // The system's error code of the last start's folder watch, 0 when it watches.
  int WatchError() const { return Life.WatchError(); }
  // Stops the watches and the server; never raises. StatusText keeps its text if
  // the stop failed.
  void StopService();
  // The message of the last StartService or StopService.
  std::string StatusText() const { return Life.StatusText(); }
  // The port the server listens on while active, 0 otherwise.
  uint16_t ListeningPort() const { return Life.ListeningPort(); }
  // Connections open now.
  size_t ConnectionCount() const { return Life.ConnectionCount(); }
  // What the service has done and whom it serves now, for metrics, the access
  // log and the clients view.
  TServiceActivity& Activity() { return ServiceActivity; }
  const TServiceActivity& Activity() const { return ServiceActivity; }
  // Whether the service runs with its folder watched.
  bool WatchActive() const { return Life.WatchActive(); }
  // Whether StartService(0) lets the system choose a free port (ListeningPort
  // tells which) instead of failing as any port outside 1 to 65535 does: for
  // zvud's --port 0, and for tests, which must not pick a port that another
  // test can take first. Set before StartService.
  void AcceptPortZero(bool accept) { Life.AcceptPortZero(accept); }
  // Whether the folder of `release` was missing at its last build (or, for the
  // candidate, has never been there): its last list stays in force meanwhile.
  bool FolderMissing(TRelease release) const {
    return release == TRelease::Current ? List.FolderMissing() : RolloutUnit.CandidateMissing();
  }
  // Whether the running watch polls the folder.
  bool WatchPolls() const { return Life.WatchPolls(); }

  // Builds the list from the settings and publishes it. Returns true once it is
  // published; raises otherwise, and the previous list stays in force: the scan's
  // error, or TScanAbandoned once `stop` is requested or the generation moves on.
  // Waits for a build in progress to end first.
  bool BuildFileList() { return BuildFileList(std::stop_token(), nullptr); }
  // `progress` (may be null) counts files found and done while the build runs;
  // `report` (may be null) receives what OnFileListBuilt receives.
  bool BuildFileList(const std::stop_token& stop, TScanProgress* progress,
                     TBuildReport* report = nullptr);
  // A list of `settings`, built while the settings and the list in force stay
  // as they are; raises as BuildFileList. OnFileListBuilt is not called.
  TPublishedList BuildUnpublished(const TServiceSettings& settings, TBuildReport* report,
                                  const std::stop_token& stop = {}) {
    return List.BuildUnpublished(settings, report, stop);
  }
  // Stops a build in progress and any that would publish what was handed over
  // so far: the next start or hand-over is the one that counts.
  void AbandonBuilds() { List.AdvanceGeneration(); }
  void SetFileList(std::string text) { List.SetFileList(std::move(text)); }
  // Appends the whole published list to `target`.
  void CopyFileList(std::string& target) const;
  // The published list as it stands: replacing it later leaves this one whole, so
  // a reply can go out from it without holding any lock.
  std::shared_ptr<const std::string> FileListSnapshot() const;

  // The execute handler of the TCP server: prepares the connection at its first
  // call, then serves one request per call.
  asio::awaitable<void> ServerExecute(TTcpConnection& connection) {
    return Answerer.ServerExecute(connection);
  }

  // The staged rollout: the candidate's list, and which clients get it.
  TRollout& Rollout() { return RolloutUnit; }
  const TRollout& Rollout() const { return RolloutUnit; }
  // The budgets in force and the transfers in turn. Its budgets may change at
  // any time, the service running or not; every reply from then on keeps them.
  TTrafficControl& Traffic() { return TrafficUnit; }
  const TTrafficControl& Traffic() const { return TrafficUnit; }

  // (Re)watches the candidate folder of the rollout in force, if any, as `start`
  // says the release folder is watched. Returns the system's error code when it
  // cannot be watched (its list then stays as built), else 0.
  int WatchCandidate(const TServiceStart& start);

  // The three settings change together, so that a rebuild or a connection never
  // sees a version of one hand-over with the folder of another.
  TServiceSettings Settings() const { return List.Settings(); }
  void SetSettings(TServiceSettings settings) { List.SetSettings(std::move(settings)); }

  // Called after each published build, on the thread that built it (the poll
  // thread's rebuilds included). Set before the first build and left alone after.
  std::function<void(const TBuildReport&)> OnFileListBuilt;
  // Called after each rebuild of a folder watch that failed or found its folder
  // missing (the list in force stays), on the thread that built. Set before the
  // first build and left alone after.
  std::function<void(const TBuildFailure&)> OnBuildFailed;
  // Called on the rollout's step thread when a step of its schedule comes into
  // force. Set before the service starts and left alone after.
  TRollout::TStepHandler OnRolloutStep;
  // Called once per connection before its first request, on the server's
  // event-loop threads. Set before the service starts and left alone after.
  std::function<void(const TTcpConnection&)> OnConnected;
  // Called with the socket peer of each connection refused as no trusted
  // balancer, on the server's accept strand. Set before the service starts.
  std::function<void(const std::string& peer)> OnRefused;
  // Called with the system's error code each time the update port fails to take
  // a connection (out of file descriptors, say), on the server's accept strand.
  // Set before the service starts.
  std::function<void(int error)> OnAcceptFailed;

  // Changes seen since the last rebuild that published (for tests and reports).
  int32_t PendingChanges() const { return Life.PendingChanges(); }

 private:
  // In this order: the connections' records unregister from the activity as
  // they end, and the life's server and watch use the others until it ends.
  TServiceActivity ServiceActivity;
  TReleaseList List;
  TRollout RolloutUnit;
  TTrafficControl TrafficUnit;
  TRequestAnswerer Answerer;
  TServiceLife Life;
};

}  // namespace zv
