#include "service/ZVUDataModuleUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "catalog/CommonUnit.h"
#include "fs/FileDescriptor.h"
#include "protocol/FileListText.h"
#include "protocol/UpdateProtocol.h"
#include "service/ReleasePath.h"
#include "service/ReplyWriter.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

constexpr char kServiceStarted[] = "服务启动成功.";
constexpr char kServiceStopped[] = "服务已停止.";

// Why the server cannot listen on `port`, by the system's error `code`.
std::string ListenFailedText(int32_t port, int code) {
  const std::string head = "TCP端口" + std::to_string(port);
  if (code == EADDRINUSE) return head + "被其它应用程序占用.";
  const std::string reason = std::strerror(code);
  if (code == EACCES || code == EPERM) return head + "无权监听: " + reason + ".";
  return head + "无法监听: " + reason + ".";
}

// The release folder as it is when a build begins: a link is followed, and the
// folder stays the same whatever is renamed or flipped while the list is in use.
// Invalid when there is no such folder (the list is then the header alone).
TFileDescriptor OpenReleaseFolder(const std::string& releasePath) {
  return TFileDescriptor(open(releasePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The path a scan walks to list exactly the held folder: its descriptor's entry
// in /proc, or the settings' path where /proc cannot be had.
std::string ScanRootOf(const TFileDescriptor& folder, const std::string& releasePath) {
  if (!folder.Valid()) return releasePath;
  std::string held = "/proc/self/fd/" + std::to_string(folder.Get());
  return access(held.c_str(), X_OK) == 0 ? held : releasePath;
}

// The service listens, but changes in the folder will not be seen.
std::string WatchFailedText(const std::string& reason) {
  std::string text = "软件发布目录无法监视: " + reason;
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Lines of the list after its header line.
uint64_t ListEntryCount(std::string_view text) {
  const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return lines == 0 ? 0 : lines - 1;
}

}  // namespace

TZVUDataModule::TZVUDataModule(std::chrono::milliseconds pollInterval,
                               const TFolderMonitorFactory& makeMonitor)
    : FileListStream(std::make_shared<const TPublishedList>()) {
  DataModuleCreate(pollInterval, makeMonitor);
}

TZVUDataModule::~TZVUDataModule() { DataModuleDestroy(); }

void TZVUDataModule::DataModuleCreate(std::chrono::milliseconds pollInterval,
                                      const TFolderMonitorFactory& makeMonitor) {
  TCPServer = std::make_unique<TTcpServer>();
  TCPServer->SetOnExecute([this](TTcpConnection& connection) { return ServerExecute(connection); });
  TCPServer->SetOnRefused([this](const std::string& peer) {
    if (OnRefused) OnRefused(peer);
  });
  FolderWatch = std::make_unique<TFolderWatchThread>(*this, pollInterval, makeMonitor);
}

void TZVUDataModule::DataModuleDestroy() {
  // No connection and no rebuild may reach the file list or the settings once
  // they are freed.
  TCPServer.reset();
  FolderWatch.reset();
}

bool TZVUDataModule::StartService(const TServiceStart& start) {
  AdvanceGeneration();
  WatchErrorCode = 0;
  ListenErrorCode = 0;
  Watching = false;
  try {
    FolderWatch->StopWatch();
    TCPServer->Deactivate();
  } catch (const std::exception&) {
    // Inactive all the same: connections that did not end went with the loop.
  }
  try {
    if (start.Port < (PortZeroAccepted ? 0 : 1) || start.Port > 65535) {
      throw std::system_error(EINVAL, std::system_category(), "port out of range");
    }
    TCPServer->Activate({.Port = static_cast<uint16_t>(start.Port),
                         .SendTimeout = start.SendTimeout,
                         .ProxyProtocol = start.ProxyProtocol,
                         .TrustedProxies = start.ProxyFrom});
  } catch (const std::system_error& error) {
    ListenErrorCode = error.code().value();
    SetStatus(ListenFailedText(start.Port, error.code().value()));
    return false;
  }
  try {
    FolderWatch->StartWatch(Settings().ReleasePath, start.WatchMode, start.PollPeriod);
    Watching = true;
    SetStatus(kServiceStarted);
  } catch (const TSystemError& error) {
    WatchErrorCode = error.ErrorCode();
    SetStatus(WatchFailedText(error.what()));
  }
  return TCPServer->Active();
}

void TZVUDataModule::StopService() {
  AdvanceGeneration();
  Watching = false;
  try {
    FolderWatch->StopWatch();
    TCPServer->Deactivate();
    SetStatus(kServiceStopped);
  } catch (const std::exception&) {
    // The server has dropped every connection by now; the previous text stays.
  }
}

uint16_t TZVUDataModule::ListeningPort() const {
  return TCPServer->Active() ? TCPServer->ListeningPort() : 0;
}

std::string TZVUDataModule::StatusText() const {
  std::lock_guard guard(StatusLock);
  return Status;
}

void TZVUDataModule::SetStatus(std::string text) {
  std::lock_guard guard(StatusLock);
  Status = std::move(text);
}

bool TZVUDataModule::BuildFileList(const std::stop_token& stop, TScanProgress* progress,
                                   TBuildReport* report) {
  return Build(stop, progress, report, false);
}

bool TZVUDataModule::BuildFileList(std::stop_token stop) {
  return Build(stop, nullptr, nullptr, true);
}

bool TZVUDataModule::Build(const std::stop_token& stop, TScanProgress* progress,
                           TBuildReport* report, bool byWatch) {
  std::lock_guard building(BuildLock);
  const auto started = std::chrono::steady_clock::now();
  const TBuildSnapshot snapshot = BuildSnapshot();
  // The scan stops when its caller asks, and when the generation moves on.
  std::stop_source scanStop;
  const auto requestScanStop = [&scanStop] { scanStop.request_stop(); };
  const std::stop_callback callerStop(stop, requestScanStop);
  const std::stop_callback generationStop(snapshot.GenerationStop, requestScanStop);

  const TServiceSettings& settings = snapshot.Settings;
  TPublishedList list{{}, OpenReleaseFolder(settings.ReleasePath)};
  const std::string root = ScanRootOf(list.Folder, settings.ReleasePath);
  TScanReport scan;
  std::vector<std::string> lines{FileListHeaderLine(settings.UpgradeType, settings.AppVersion)};
  ScanReleaseFolder(
      root, root, lines,
      {.Cache = &DigestCache, .Report = &scan, .Stop = scanStop.get_token(), .Progress = progress});
  list.Text = JoinFileListLines(lines);
  PublishIfCurrent(std::move(list), snapshot.Generation);
  TBuildReport built{byWatch, scan.Files, scan.Bytes, std::chrono::steady_clock::now() - started,
                     std::move(scan.SkippedNames)};
  ServiceActivity.NoteBuild(built.Elapsed);
  if (OnFileListBuilt) OnFileListBuilt(built);
  if (report) *report = std::move(built);
  return true;
}

TZVUDataModule::TBuildSnapshot TZVUDataModule::BuildSnapshot() const {
  std::lock_guard guard(SettingsLock);
  return {SettingsFields, Generation, GenerationStop.get_token()};
}

void TZVUDataModule::PublishIfCurrent(TPublishedList list, uint64_t generation) {
  std::lock_guard guard(SettingsLock);
  if (generation != Generation) throw TScanAbandoned();
  Publish(std::move(list));
}

void TZVUDataModule::AbandonBuilds() { AdvanceGeneration(); }

void TZVUDataModule::AdvanceGeneration() {
  std::unique_lock guard(SettingsLock);
  EndGeneration(guard);
}

void TZVUDataModule::EndGeneration(std::unique_lock<std::mutex>& settingsGuard) {
  ++Generation;
  std::stop_source ended = std::exchange(GenerationStop, std::stop_source());
  // Outside the lock: the stop callbacks of the builds run here, on this thread.
  settingsGuard.unlock();
  ended.request_stop();
}

void TZVUDataModule::SetFileList(std::string text) {
  Publish(TPublishedList{std::move(text), TFileDescriptor()});
}

void TZVUDataModule::Publish(TPublishedList list) {
  const uint64_t entries = ListEntryCount(list.Text);
  const uint64_t bytes = list.Text.size();
  uint64_t serial = 0;
  {
    std::lock_guard guard(FileListLock);
    list.Serial = serial = ++LastListSerial;
    std::shared_ptr<const TPublishedList> published =
        std::make_shared<const TPublishedList>(std::move(list));
    FileListStream.swap(published);
    // `published` now holds the old list, freed here unless a reply still sends
    // it or a connection still serves from its folder.
  }
  ServiceActivity.NotePublished(serial, entries, bytes);
}

void TZVUDataModule::CopyFileList(std::string& target) const { target += *FileListSnapshot(); }

std::shared_ptr<const TPublishedList> TZVUDataModule::CurrentList() const {
  std::lock_guard guard(FileListLock);
  return FileListStream;
}

std::shared_ptr<const std::string> TZVUDataModule::FileListSnapshot() const {
  std::shared_ptr<const TPublishedList> list = CurrentList();
  return std::shared_ptr<const std::string>(list, &list->Text);
}

TServiceSettings TZVUDataModule::Settings() const {
  std::lock_guard guard(SettingsLock);
  return SettingsFields;
}

void TZVUDataModule::SetSettings(TServiceSettings settings) {
  std::unique_lock guard(SettingsLock);
  SettingsFields = std::move(settings);
  EndGeneration(guard);
}

asio::awaitable<void> TZVUDataModule::ServerExecute(TTcpConnection& connection) {
  if (!connection.Data) {
    connection.Data = std::make_unique<TTcpSessionInfo>(ServiceActivity, connection.PeerIP());
    if (OnConnected) OnConnected(connection);
    co_return;
  }
  try {
    co_await ServeRequest(connection);
  } catch (const std::exception&) {
    // The client closed, the connection broke, or a file failed: the connection
    // ends, with whatever was already written.
    connection.Disconnect();
  }
}

asio::awaitable<void> TZVUDataModule::ServeRequest(TTcpConnection& connection) {
  TRequestParse parse;
  while ((parse = ParseRequest(connection.Input())).Status == TRequestParse::NeedMore) {
    co_await connection.ReadMore();
  }
  if (parse.Status == TRequestParse::Bad) {
    connection.Disconnect();
    co_return;
  }
  connection.Consume(parse.Consumed);
  if (parse.Request.Command != cmdGetFileList && parse.Request.Command != cmdGetFile) {
    connection.Disconnect();
    co_return;
  }
  co_await Answer(connection, parse.Request);
}

// Sends the reply to `request` and records it, whether it leaves whole or not.
asio::awaitable<void> TZVUDataModule::Answer(TTcpConnection& connection, const TRequest& request) {
  auto& session = static_cast<TTcpSessionInfo&>(*connection.Data);
  const bool listRequest = request.Command == cmdGetFileList;
  const TRequestKind kind = listRequest ? TRequestKind::List : TRequestKind::File;
  session.Activity.NoteRequest(kind, listRequest ? std::string() : DisplayText(request.Argument));
  TReplyRecord record{.Client = session.PeerIP,
                      .Connection = session.Activity.Number,
                      .Kind = kind,
                      .FileName = listRequest ? std::string() : request.Argument};
  const auto started = std::chrono::steady_clock::now();
  const uint64_t sentBefore = connection.BytesSent();
  std::exception_ptr failure;
  try {
    if (listRequest) {
      co_await SendFileList(connection, record.Code);
    } else {
      co_await SendFile(connection, request.Argument, record.Code);
    }
  } catch (...) {
    failure = std::current_exception();
    record.Completed = false;
  }
  record.Ended = std::chrono::system_clock::now();
  record.Elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  record.Bytes = connection.BytesSent() - sentBefore;
  ServiceActivity.NoteReply(session.Activity, record);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TZVUDataModule::SendFileList(TTcpConnection& connection, uint8_t& code) {
  std::shared_ptr<const TPublishedList> list = CurrentList();
  auto& session = static_cast<TTcpSessionInfo&>(*connection.Data);
  session.ListReceived = list;
  code = rspFileList;
  co_await SendReply(connection, rspFileList, list->Text);
  ServiceActivity.NoteListSent(session.Activity, list->Serial);
}

asio::awaitable<void> TZVUDataModule::SendFile(TTcpConnection& connection, const std::string& name,
                                               uint8_t& code) {
  const auto& session = static_cast<const TTcpSessionInfo&>(*connection.Data);
  const std::shared_ptr<const TPublishedList> list =
      session.ListReceived ? session.ListReceived : CurrentList();
  struct stat st {};
  const TFileDescriptor file = list->Folder.Valid()
                                   ? OpenReleaseFile(list->Folder.Get(), name, st)
                                   : OpenReleaseFile(Settings().ReleasePath, name, st);
  // A file too large for the reply's length field is refused like a missing one.
  if (file.Get() < 0 || st.st_size > kMaxReplyBody) {
    code = rspError;
    co_await SendReply(connection, rspError, FileNotFoundBody(name));
    co_return;
  }
  code = rspFileData;
  co_await SendFileReply(connection, file.Get(), st);
}

}  // namespace zv
