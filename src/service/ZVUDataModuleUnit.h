#pragma once

// The service core: the TCP server of the update protocol, the published file
// list, the folder watch that keeps it current, and the settings of the running
// service.
//
// Owns TCPServer, FileListStream with FileListLock, FolderWatch, and the digest
// cache of its builds. Threads: the controlling thread (window or daemon) calls
// StartService, StopService, SetSettings and StatusText; BuildFileList runs on
// the controlling thread or the watch's poll thread; ServerExecute runs on the
// server's event-loop threads. FileListLock guards FileListStream, the pointer to
// the immutable list text, and is held only to exchange or copy that pointer;
// SettingsLock guards the three settings, which other threads read as one
// snapshot. No thread holds both locks.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/CommonUnit.h"
#include "catalog/DigestCache.h"
#include "platform/TcpServer.h"
#include "service/FolderWatchThread.h"

namespace zv {

inline constexpr int32_t utSmartFile = 0;
inline constexpr int32_t utVersionControl = 1;

// The connection record: one per connection, owned by the connection.
class TTcpSessionInfo final : public TConnectionData {
 public:
  explicit TTcpSessionInfo(std::string peerIP) : PeerIP(std::move(peerIP)) {}
  std::string PeerIP;
};

// What the window or daemon hands over before each start. Host text (UTF-8).
struct TServiceSettings {
  std::string AppVersion;   // four decimal numbers joined by "."
  std::string ReleasePath;  // the release folder
  int32_t UpgradeType = utSmartFile;
};

// One finished build of the file list, for the front end to report.
struct TBuildReport {
  size_t Files = 0;
  int64_t Bytes = 0;
  std::chrono::steady_clock::duration Elapsed{};
  std::vector<std::string> SkippedNames;
};

class TZVUDataModule final : public TFileListOwner {
 public:
  // `pollInterval` is the folder watch's, for tests that cannot wait for real passes.
  explicit TZVUDataModule(
      std::chrono::milliseconds pollInterval = TFolderWatchThread::kPollInterval);
  ~TZVUDataModule() override;
  TZVUDataModule(const TZVUDataModule&) = delete;
  TZVUDataModule& operator=(const TZVUDataModule&) = delete;

  // Listens on `port` (1 to 65535) and watches the release folder. Returns whether
  // the server listens; never raises: StatusText tells the outcome, which is the
  // port message also when the server listens but the folder cannot be watched.
  bool StartService(int32_t port);
  // Stops the watch and the server; never raises. StatusText keeps its text if
  // the stop failed.
  void StopService();
  // The message of the last StartService or StopService.
  const std::string& StatusText() const { return Status; }
  // The port the server listens on while active, 0 otherwise.
  uint16_t ListeningPort() const;

  // Builds the list from the settings and publishes it. Returns true once it is
  // published; raises otherwise, and the previous list stays in force.
  bool BuildFileList() { return BuildFileList(std::stop_token()); }
  bool BuildFileList(std::stop_token stop) override { return BuildFileList(stop, nullptr); }
  // `progress` (may be null) counts files found and done while the build runs.
  bool BuildFileList(std::stop_token stop, TScanProgress* progress);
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

  // Changes seen since the last rebuild that published (for tests and reports).
  int32_t PendingChanges() const { return FolderWatch->PendingChanges(); }

 private:
  void DataModuleCreate(std::chrono::milliseconds pollInterval);
  void DataModuleDestroy();
  asio::awaitable<void> ServeRequest(TTcpConnection& connection);
  asio::awaitable<void> SendFileList(TTcpConnection& connection);
  asio::awaitable<void> SendFile(TTcpConnection& connection, const std::string& name);

  std::unique_ptr<TTcpServer> TCPServer;
  mutable std::mutex FileListLock;
  std::shared_ptr<const std::string> FileListStream;  // guarded by FileListLock; never null
  std::unique_ptr<TFolderWatchThread> FolderWatch;

  mutable std::mutex SettingsLock;
  TServiceSettings SettingsFields;  // guarded by SettingsLock

  std::string Status;  // controlling thread only
  TDigestCache DigestCache;
};

}  // namespace zv
