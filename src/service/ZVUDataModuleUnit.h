#pragma once

// The service core: the TCP server of the update protocol, the published file
// list, the folder watch that keeps it current, and the settings of the running
// service.
//
// Owns TCPServer, FileListStream with FileListLock, FolderWatch, and the digest
// cache of its builds.
//
// Threads: StartService and StopService are called by one thread at a time (the
// publisher, service/ReleasePublisher.h, serialises them for the front ends);
// BuildFileList runs on any thread: a front end's, a window's worker, or the
// watch's poll thread; ServerExecute runs on the server's event-loop threads.
//
// Builds: one at a time (BuildLock is held for a whole build; a second waits).
// Every start, stop and settings hand-over advances the generation; a build that
// began under an older generation is stopped at its next safe point and never
// publishes, so the list in force is always the newest hand-over's.
//
// Locks: SettingsLock guards the settings, the generation and its stop source,
// which builds and connections read as one snapshot; FileListLock guards
// FileListStream, the pointer to the immutable list text, and the serial of the
// last list published, and is held only to exchange or copy that pointer; StatusLock guards Status.
// A build publishes holding SettingsLock, then FileListLock, so that the generation cannot move
// between its check and the exchange; no thread takes them the other way round.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "catalog/CommonUnit.h"
#include "catalog/DigestCache.h"
#include "fs/FileDescriptor.h"
#include "net/AddressPrefix.h"
#include "net/TcpServer.h"
#include "protocol/UpdateProtocol.h"
#include "service/FolderWatchThread.h"
#include "service/ServiceActivity.h"

namespace zv {

inline constexpr int32_t utSmartFile = 0;
inline constexpr int32_t utVersionControl = 1;

// One published list and the folder it describes, held open from the start of
// its build, so that a rename or a flipped link cannot change which files its
// names lead to. Immutable once published.
struct TPublishedList {
  std::string Text;
  // Invalid for a list set without a build: its names lead into the settings' folder.
  TFileDescriptor Folder;
  // Counts the lists published from 1; 0 for the header-less list before any.
  uint64_t Serial = 0;
};

// The connection record: one per connection, owned by the connection.
class TTcpSessionInfo final : public TConnectionData {
 public:
  TTcpSessionInfo(TServiceActivity& activity, std::string peerIP)
      : PeerIP(std::move(peerIP)), Activity(activity, PeerIP) {}
  std::string PeerIP;
  // What the clients view and the access log see of this connection.
  TSessionActivity Activity;
  // The list this connection received last: its file requests are served from
  // that list's folder, so a client never mixes two releases.
  std::shared_ptr<const TPublishedList> ListReceived;
};

// What the window or daemon hands over before each start. Host text (UTF-8).
struct TServiceSettings {
  std::string AppVersion;   // four decimal numbers joined by "."
  std::string ReleasePath;  // the release folder
  int32_t UpgradeType = utSmartFile;
};

// One finished build of the file list, for the front end to report.
struct TBuildReport {
  bool ByWatch = false;  // a rebuild of the folder watch, not a front end's build
  size_t Files = 0;
  int64_t Bytes = 0;
  std::chrono::steady_clock::duration Elapsed{};
  std::vector<std::string> SkippedNames;
};

// Everything one start of the service works by, taken as one value: nothing of
// it can change while the service runs.
struct TServiceStart {
  int32_t Port = 9000;
  // How long a reply may make no progress before its connection ends; 0: never.
  std::chrono::milliseconds SendTimeout = TTcpServerSettings::kDefaultSendTimeout;
  // Whether every connection begins with a load balancer's PROXY header naming
  // the client, and the balancers allowed to send one: others are refused.
  bool ProxyProtocol = false;
  TAddressPrefixes ProxyFrom = LoopbackPrefixes();
  // How the folder watch learns of changes; a poll walks the tree every PollPeriod.
  TWatchMode WatchMode = TWatchMode::Auto;
  std::chrono::milliseconds PollPeriod = TFolderWatchThread::kDefaultPollPeriod;
};

class TZVUDataModule final : public TFileListOwner {
 public:
  // `pollInterval` is the folder watch's, for tests that cannot wait for real
  // passes; `makeMonitor` its folder monitor, for tests that need a refusal.
  explicit TZVUDataModule(
      std::chrono::milliseconds pollInterval = TFolderWatchThread::kPollInterval,
      const TFolderMonitorFactory& makeMonitor = MakeFolderMonitor);
  ~TZVUDataModule() override;
  TZVUDataModule(const TZVUDataModule&) = delete;
  TZVUDataModule& operator=(const TZVUDataModule&) = delete;

  // Listens on `start.Port` (1 to 65535) and watches the release folder, with
  // `start` copied for the whole run; a running service is stopped first.
  // Returns whether the server listens; never raises: StatusText tells the
  // outcome, ListenError the system's error code when it cannot listen. When the
  // server listens but the folder cannot be watched, the service runs on with
  // the list it has, StatusText names the folder watch and the system's reason,
  // and WatchError gives the system's error code.
  bool StartService(const TServiceStart& start);
  // A start with every other setting at its default.
  bool StartService(int32_t port) { return StartService(TServiceStart{.Port = port}); }
  // The system's error code of the last start's listening socket, 0 when it listens.
  int ListenError() const { return ListenErrorCode.load(); }
  // The system's error code of the last start's folder watch, 0 when it watches.
  int WatchError() const { return WatchErrorCode.load(); }
  // Stops the watch and the server; never raises. StatusText keeps its text if
  // the stop failed.
  void StopService();
  // The message of the last StartService or StopService.
  std::string StatusText() const;
  // The port the server listens on while active, 0 otherwise.
  uint16_t ListeningPort() const;
  // Connections open now.
  size_t ConnectionCount() const { return TCPServer->ConnectionCount(); }
  // What the service has done and whom it serves now, for metrics, the access
  // log and the clients view.
  TServiceActivity& Activity() { return ServiceActivity; }
  const TServiceActivity& Activity() const { return ServiceActivity; }
  // Whether the service runs with its folder watched.
  bool WatchActive() const { return Watching.load(); }
  // Whether StartService(0) lets the system choose a free port (ListeningPort
  // tells which) instead of failing as any port outside 1 to 65535 does: for
  // zvud's --port 0, and for tests, which must not pick a port that another
  // test can take first. Set before StartService.
  void AcceptPortZero(bool accept) { PortZeroAccepted = accept; }
  // Whether the running watch polls the folder.
  bool WatchPolls() const { return FolderWatch->Polling(); }

  // Builds the list from the settings and publishes it. Returns true once it is
  // published; raises otherwise, and the previous list stays in force: the scan's
  // error, or TScanAbandoned once `stop` is requested or the generation moves on.
  // Waits for a build in progress to end first.
  bool BuildFileList() { return BuildFileList(std::stop_token(), nullptr); }
  // `progress` (may be null) counts files found and done while the build runs;
  // `report` (may be null) receives what OnFileListBuilt receives.
  bool BuildFileList(const std::stop_token& stop, TScanProgress* progress,
                     TBuildReport* report = nullptr);
  // Stops a build in progress and any that would publish what was handed over
  // so far: the next start or hand-over is the one that counts.
  void AbandonBuilds();
  void SetFileList(std::string text);
  // Appends the whole published list to `target`.
  void CopyFileList(std::string& target) const;
  // The published list as it stands: replacing it later leaves this one whole, so
  // a reply can go out from it without holding any lock.
  std::shared_ptr<const std::string> FileListSnapshot() const;

  // The execute handler of TCPServer: prepares the connection at its first call,
  // then serves one request per call.
  asio::awaitable<void> ServerExecute(TTcpConnection& connection);

  // The three settings change together, so that a rebuild or a connection never
  // sees a version of one hand-over with the folder of another.
  TServiceSettings Settings() const;
  void SetSettings(TServiceSettings settings);

  // Called after each published build, on the thread that built it (the poll
  // thread's rebuilds included). Set before the first build and left alone after.
  std::function<void(const TBuildReport&)> OnFileListBuilt;
  // Called once per connection before its first request, on the server's
  // event-loop threads. Set before the service starts and left alone after.
  std::function<void(const TTcpConnection&)> OnConnected;
  // Called with the socket peer of each connection refused as no trusted
  // balancer, on the server's accept strand. Set before the service starts.
  std::function<void(const std::string& peer)> OnRefused;

  // Changes seen since the last rebuild that published (for tests and reports).
  int32_t PendingChanges() const { return FolderWatch->PendingChanges(); }

 private:
  // The watch's rebuilds.
  bool BuildFileList(std::stop_token stop) override;

  struct TBuildSnapshot {
    TServiceSettings Settings;
    uint64_t Generation = 0;
    std::stop_token GenerationStop;
  };

  void DataModuleCreate(std::chrono::milliseconds pollInterval,
                        const TFolderMonitorFactory& makeMonitor);
  void DataModuleDestroy();
  bool Build(const std::stop_token& stop, TScanProgress* progress, TBuildReport* report,
             bool byWatch);
  TBuildSnapshot BuildSnapshot() const;
  void PublishIfCurrent(TPublishedList list, uint64_t generation);
  void Publish(TPublishedList list);
  std::shared_ptr<const TPublishedList> CurrentList() const;
  void AdvanceGeneration();
  // Called holding SettingsLock through `settingsGuard`; returns without it.
  void EndGeneration(std::unique_lock<std::mutex>& settingsGuard);
  void SetStatus(std::string text);
  asio::awaitable<void> ServeRequest(TTcpConnection& connection);
  asio::awaitable<void> Answer(TTcpConnection& connection, const TRequest& request);
  // Each sets `code` to the reply code before the reply's first byte leaves.
  asio::awaitable<void> SendFileList(TTcpConnection& connection, uint8_t& code);
  asio::awaitable<void> SendFile(TTcpConnection& connection, const std::string& name,
                                 uint8_t& code);

  // Before TCPServer: the connections' records unregister from it as they end.
  TServiceActivity ServiceActivity;
  std::unique_ptr<TTcpServer> TCPServer;
  mutable std::mutex FileListLock;
  std::shared_ptr<const TPublishedList> FileListStream;  // guarded by FileListLock; never null
  uint64_t LastListSerial = 0;                           // guarded by FileListLock
  std::unique_ptr<TFolderWatchThread> FolderWatch;

  mutable std::mutex SettingsLock;
  TServiceSettings SettingsFields;  // guarded by SettingsLock
  uint64_t Generation = 0;          // guarded by SettingsLock
  std::stop_source GenerationStop;  // guarded by SettingsLock; stops this generation's builds

  std::mutex BuildLock;  // held for a whole build

  bool PortZeroAccepted = false;  // set before the service starts
  std::atomic<int> ListenErrorCode{0};
  std::atomic<int> WatchErrorCode{0};
  std::atomic<bool> Watching{false};

  mutable std::mutex StatusLock;
  std::string Status;  // guarded by StatusLock
  TDigestCache DigestCache;
};

}  // namespace zv
