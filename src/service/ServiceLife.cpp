/*
 * Runs the TCP server and the folder watch together and turns how each start or stop went into a
 * status text and error codes. Start and Replace both end in Listen, which checks the port, opens
 * a socket if it was handed none and passes it to Serve; Serve activates the server, then starts
 * the watch. Start stops what runs before it opens a socket, while Replace gets hold of a new port
 * first and can still refuse at that point. System errors on this path are kept as codes and text
 * for the getters to report.
 */
#include "service/ServiceLife.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "net/PortNumber.h"

namespace zv {
namespace {

constexpr char kServiceStarted[] = "服务启动成功.";
constexpr char kServiceStopped[] = "服务已停止.";

// Why the server cannot listen on `port`, by the system's error `code`.
std::string ListenFailedText(int32_t port, int code) {
  const std::string head = "TCP端口" + std::to_string(port);
  if (code == EADDRINUSE) return head + "被其它应用程序占用.";
  // Copied into a string at once, since a later strerror call may overwrite the buffer it returns.
  const std::string reason = std::strerror(code);
  if (code == EACCES || code == EPERM) return head + "无权监听: " + reason + ".";
  return head + "无法监听: " + reason + ".";
}

// The service listens, but changes in the folder will not be seen.
std::string WatchFailedText(const std::string& reason) {
  std::string text = "软件发布目录无法监视: " + reason;
  // Line breaks in the system's reason become spaces, so the status stays on one line.
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The service listens, but its folder has gone: the last list stays in force.
std::string FolderMissingText(const std::string& folder) { return "软件发布目录不存在: " + folder; }

// The cast keeps only the low 16 bits, so 70000 would open port 4464; callers run CheckPort first.
TListeningSocket OpenListener(int32_t port) {
  return TListeningSocket::Open(static_cast<uint16_t>(port), TTcpServer::kListenQueue);
}

TTcpServerSettings ServerSettingsOf(const TServiceStart& start) {
  return {.Port = static_cast<uint16_t>(start.Port),
          .SendTimeout = start.SendTimeout,
          .RequestTimeout = start.RequestTimeout,
          .ProxyProtocol = start.ProxyProtocol,
          .TrustedProxies = start.ProxyFrom};
}

}  // namespace

TServiceLife::TServiceLife(TReleaseList& list, TRequestAnswerer& answerer,
                           const TRefusalHandler& onRefused,
                           const TAcceptFailureHandler& onAcceptFailed,
                           std::chrono::milliseconds pollInterval,
                           const TFolderMonitorFactory& makeMonitor)
    : List(list),
      TCPServer(std::make_unique<TTcpServer>()),
      FolderWatch(std::make_unique<TFolderWatchThread>(list, pollInterval, makeMonitor)) {
  TCPServer->SetOnExecute(
      [&answerer](TTcpConnection& connection) { return answerer.ServerExecute(connection); });
  // The handler is captured by reference, so the owner may fill it in after this constructor,
  // hence the test at each call. It has to outlive the server.
  TCPServer->SetOnRefused([&onRefused](const std::string& peer) {
    if (onRefused) onRefused(peer);
  });
  TCPServer->SetOnAcceptFailed([&onAcceptFailed](int error) {
    if (onAcceptFailed) onAcceptFailed(error);
  });
}

bool TServiceLife::Start(const TServiceStart& start) {
  // Abandons a rebuild in flight before its watch is stopped.
  List.AdvanceGeneration();
  StopServing();
  Listen(start, TListeningSocket());
  return TCPServer->Active();
}

std::optional<TReplaceRefusal> TServiceLife::Replace(const TServiceStart& start,
                                                     const std::function<void()>& install) {
  // The port asked for before, or the one the system chose then.
  const bool samePort = TCPServer->Active() && (start.Port == TCPServer->Settings().Port ||
                                                start.Port == TCPServer->ListeningPort());
  // Stays empty while the port is kept: a service started on port 0 that was given 41873 keeps its
  // socket for a request of 0 or of 41873. For another port it is opened below, while the old one
  // still listens.
  TListeningSocket listener;
  try {
    CheckPort(start.Port);
    if (!samePort) listener = OpenListener(start.Port);
  } catch (const std::system_error& error) {
    return TReplaceRefusal{error.code().value(),
                           ListenFailedText(start.Port, error.code().value())};
  }
  // Nothing is refused from here on. The new settings must be in before Listen, because Serve
  // reads the folder to watch from List.
  install();
  Watching = false;
  FolderWatch->StopWatch();
  try {
    TCPServer->Deactivate(samePort ? &listener : nullptr);
  } catch (const std::exception&) {
    // Inactive all the same; the kept socket, if any, was handed over first.
  }
  Listen(start, std::move(listener));
  // Says only that the replacement went ahead; a failure inside Listen shows in ListenErrorCode
  // and the status.
  return std::nullopt;
}

void TServiceLife::Stop() {
  List.AdvanceGeneration();
  try {
    Watching = false;
    FolderWatch->StopWatch();
    TCPServer->Deactivate();
    SetStatus(kServiceStopped);
  } catch (const std::exception&) {
    // The server has dropped every connection by now; the previous text stays.
  }
}

void TServiceLife::CheckPort(int32_t port) const {
  if (!IsPortNumber(port, PortZeroAccepted)) {
    // Raised as a system_error so that a bad port takes the same catch, code and text as a socket
    // that cannot be opened.
    throw std::system_error(EINVAL, std::system_category(), "port out of range");
  }
}

// Inactive afterwards whatever happens: connections that did not end went with the loop.
void TServiceLife::StopServing() {
  Watching = false;
  WatchErrorCode = 0;
  try {
    FolderWatch->StopWatch();
    TCPServer->Deactivate();
  } catch (const std::exception&) {
  }
}

void TServiceLife::Listen(const TServiceStart& start, TListeningSocket listener) {
  ListenErrorCode = 0;
  try {
    CheckPort(start.Port);
    if (!listener.Valid()) listener = OpenListener(start.Port);
    Serve(start, std::move(listener));
  } catch (const std::system_error& error) {
    ListenErrorCode = error.code().value();
    SetStatus(ListenFailedText(start.Port, error.code().value()));
  }
}

void TServiceLife::Serve(const TServiceStart& start, TListeningSocket listener) {
  // The server goes first: if this throws, no watch is started and Listen records the error. A
  // watch that fails afterwards is caught below and leaves the server running.
  TCPServer->Activate(ServerSettingsOf(start), std::move(listener));
  WatchErrorCode = 0;
  try {
    FolderWatch->StartWatch(List.Settings().ReleasePath, start.WatchMode, start.PollPeriod);
    Watching = true;
    SetStatus(kServiceStarted);
  } catch (const TSystemError& error) {
    WatchErrorCode = error.ErrorCode();
    SetStatus(WatchFailedText(error.what()));
  }
}

uint16_t TServiceLife::ListeningPort() const {
  return TCPServer->Active() ? TCPServer->ListeningPort() : 0;
}

std::string TServiceLife::StatusText() const {
  // Worked out at each call rather than stored, so Status shows again once the folder is no longer
  // missing. A stopped service skips it and keeps its own text.
  if (List.FolderMissing() && ListeningPort() != 0) {
    return FolderMissingText(List.Settings().ReleasePath);
  }
  std::lock_guard guard(StatusLock);
  return Status;
}

void TServiceLife::SetStatus(std::string text) {
  std::lock_guard guard(StatusLock);
  Status = std::move(text);
}

}  // namespace zv
