#pragma once

// The service's life: listening and watching from a start to a stop, the status
// text of each, and the replacement of a running service by a reload.
//
// Owns the TCP server and the folder watch, and the outcome of the last start
// (status text, the system's error codes).
//
// Threads: Start, Replace and Stop are called by one thread at a time (the
// service's control serialises them for the front ends); the readers (status,
// error codes, port, counts) from any thread. StatusLock guards Status; the error
// codes and the watch flag are atomics; the server and the watch are used by the
// controlling thread only, the server's own locks covering its connections.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/AddressPrefix.h"
#include "net/TcpServer.h"
#include "service/FolderWatchThread.h"
#include "service/ReleaseList.h"
#include "service/RequestAnswer.h"

namespace zv {

// Everything one start of the service works by, taken as one value: nothing of
// it can change while the service runs.
struct TServiceStart {
  int32_t Port = 9000;
  // How long a reply may make no progress before its connection ends; 0: never.
  std::chrono::milliseconds SendTimeout = TTcpServerSettings::kDefaultSendTimeout;
  // How long a request may take to arrive whole from its first byte; 0: no limit.
  std::chrono::milliseconds RequestTimeout = TTcpServerSettings::kDefaultRequestTimeout;
  // Whether every connection begins with a load balancer's PROXY header naming
  // the client, and the balancers allowed to send one: others are refused.
  bool ProxyProtocol = false;
  TAddressPrefixes ProxyFrom = LoopbackPrefixes();
  // How the folder watch learns of changes; a poll walks the tree every PollPeriod.
  TWatchMode WatchMode = TWatchMode::Auto;
  std::chrono::milliseconds PollPeriod = TFolderWatchThread::kDefaultPollPeriod;
  friend bool operator==(const TServiceStart&, const TServiceStart&) = default;
};

// Why a replacement did not happen; the running service is as it was.
struct TReplaceRefusal {
  int ListenError = 0;
  std::string Text;
};

class TServiceLife {
 public:
  using TRefusalHandler = std::function<void(const std::string& peer)>;
  using TAcceptFailureHandler = std::function<void(int error)>;

  // The handlers are the owner's, set before the service starts.
  TServiceLife(TReleaseList& list, TRequestAnswerer& answerer, const TRefusalHandler& onRefused,
               const TAcceptFailureHandler& onAcceptFailed, std::chrono::milliseconds pollInterval,
               const TFolderMonitorFactory& makeMonitor);

  // Stops a running service first, then listens and watches by `start`. Returns
  // whether the server listens; never raises.
  bool Start(const TServiceStart& start);
  // Moves a running service onto `start` without a moment of not listening:
  // binds a new port before letting go of the old one (the same port keeps its
  // socket), then calls `install`, then restarts the server and the watch. When
  // the port cannot be had, nothing changes and the refusal says why.
  std::optional<TReplaceRefusal> Replace(const TServiceStart& start,
                                         const std::function<void()>& install);
  void Stop();

  // The outcome of the last start or stop; while the service listens and its
  // release folder is missing, that the folder is missing.
  std::string StatusText() const;
  int ListenError() const { return ListenErrorCode.load(); }
  int WatchError() const { return WatchErrorCode.load(); }
  bool WatchActive() const { return Watching.load(); }
  bool WatchPolls() const { return FolderWatch->Polling(); }
  uint16_t ListeningPort() const;
  size_t ConnectionCount() const { return TCPServer->ConnectionCount(); }
  int32_t PendingChanges() const { return FolderWatch->PendingChanges(); }
  void AcceptPortZero(bool accept) { PortZeroAccepted = accept; }

 private:
  void CheckPort(int32_t port) const;
  void StopServing();
  // Serves on `listener`, or on a socket opened now when it holds none; a port
  // that cannot be had leaves the service stopped, its status saying why.
  void Listen(const TServiceStart& start, TListeningSocket listener);
  void Serve(const TServiceStart& start, TListeningSocket listener);
  void SetStatus(std::string text);

  TReleaseList& List;
  std::unique_ptr<TTcpServer> TCPServer;
  std::unique_ptr<TFolderWatchThread> FolderWatch;
  bool PortZeroAccepted = false;  // set before the service starts
  std::atomic<int> ListenErrorCode{0};
  std::atomic<int> WatchErrorCode{0};
  std::atomic<bool> Watching{false};
  mutable std::mutex StatusLock;
  std::string Status;  // guarded by StatusLock
};

}  // namespace zv
