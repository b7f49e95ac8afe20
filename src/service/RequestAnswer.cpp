#include "service/RequestAnswer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "fs/FileAttributes.h"
#include "fs/FileDescriptor.h"
#include "rollout/RolloutRule.h"
#include "service/ReleasePath.h"
#include "service/ReplyWriter.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

// The bytes kept of the file `name` leads to, as the list's build digested
// them, while the digest cache still keeps them and the file still has the stamp
// they were read under; else null. The name is looked up as for a read, so the
// same names are refused; a file edited in place, replaced or removed since the
// build is answered from the folder as it is now.
TKeptBytes KeptContent(const TPublishedList& list, const std::string& name, struct stat& facts) {
  if (list.Kept.empty() || !list.Folder.Valid()) return nullptr;
  const auto named = list.Kept.find(name);
  if (named == list.Kept.end()) return nullptr;
  TKeptBytes kept = named->second.lock();
  if (!kept) return nullptr;
  const TFileDescriptor found = FindReleaseFile(list.Folder.Get(), name, facts);
  if (!found.Valid() || StampOf(facts) != kept->Stamp) return nullptr;
  return kept;
}

}  // namespace

TTcpSessionInfo::TTcpSessionInfo(TServiceActivity& activity, TTrafficControl& traffic,
                                 std::string peerIP, const TAddressBytes& address, bool counted)
    : PeerIP(std::move(peerIP)),
      Address(address),
      Activity(activity, PeerIP, counted),
      Turn(traffic),
      Traffic(traffic) {}

TTcpSessionInfo::~TTcpSessionInfo() { Traffic.Forget(Activity.Number); }

asio::awaitable<void> TRequestAnswerer::ServerExecute(TTcpConnection& connection) {
  if (!connection.Data) {
    // A balancer checks its replicas every few seconds: those checks are no
    // clients, and must not show as ones.
    const bool healthCheck = connection.HealthCheck();
    connection.Data = std::make_unique<TTcpSessionInfo>(Activity, Traffic, connection.PeerIP(),
                                                        connection.PeerAddress(), !healthCheck);
    if (OnConnected && !healthCheck) OnConnected(connection);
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

asio::awaitable<void> TRequestAnswerer::ServeRequest(TTcpConnection& connection) {
  TRequestParse parse;
  while ((parse = ParseRequest(connection.Input())).Status == TRequestParse::NeedMore) {
    co_await AwaitMoreOfRequest(connection);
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

asio::awaitable<void> TRequestAnswerer::AwaitMoreOfRequest(TTcpConnection& connection) {
  const auto deadline = connection.RequestDeadline();
  if (deadline) {
    const bool came = co_await connection.ReadMoreBefore(*deadline);
    if (!came) throw std::runtime_error("the request did not arrive whole in time");
  } else {
    co_await connection.ReadMore();
  }
}

// Sends the reply to `request` and records it, whether it leaves whole or not.
asio::awaitable<void> TRequestAnswerer::Answer(TTcpConnection& connection,
                                               const TRequest& request) {
  auto& session = static_cast<TTcpSessionInfo&>(*connection.Data);
  const bool listRequest = request.Command == cmdGetFileList;
  const TRequestKind kind = listRequest ? TRequestKind::List : TRequestKind::File;
  session.Activity.NoteRequest(kind, listRequest ? std::string() : DisplayText(request.Argument));
  TReplyRecord record{.Client = session.PeerIP,
                      .Connection = session.Activity.Number,
                      .Kind = kind,
                      .FileName = listRequest ? std::string() : request.Argument,
                      .Release = session.ListRelease};
  const auto started = std::chrono::steady_clock::now();
  const uint64_t sentBefore = connection.BytesSent();
  // A client that names no address counts in no site.
  TReplyPace pace(
      Traffic,
      {.Connection = session.Activity.Number, .Client = session.Address, .List = listRequest});
  std::exception_ptr failure;
  try {
    if (listRequest) {
      co_await SendFileList(connection, record, pace);
    } else {
      co_await SendFile(connection, request.Argument, record.Code, pace);
    }
  } catch (...) {
    failure = std::current_exception();
    record.Completed = false;
  }
  record.Ended = std::chrono::system_clock::now();
  record.Elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  record.Bytes = connection.BytesSent() - sentBefore;
  record.Waited = pace.Waited();
  Activity.NoteReply(session.Activity, record);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TRequestAnswerer::SendFileList(TTcpConnection& connection,
                                                     TReplyRecord& record, TReplyPace& pace) {
  auto& session = static_cast<TTcpSessionInfo&>(*connection.Data);
  TListChoice choice = Rollout.ListFor(session.Address, RolloutClock());
  session.ListReceived = choice.List;
  session.ListRelease = record.Release = choice.Release;
  record.Code = rspFileList;
  co_await SendReply(connection, rspFileList, choice.List->Text, pace);
  Activity.NoteListSent(session.Activity, choice.Release, choice.List->Serial);
}

asio::awaitable<void> TRequestAnswerer::SendFile(TTcpConnection& connection,
                                                 const std::string& name, uint8_t& code,
                                                 TReplyPace& pace) {
  auto& session = static_cast<TTcpSessionInfo&>(*connection.Data);
  const std::shared_ptr<const TPublishedList> list =
      session.ListReceived ? session.ListReceived : List.CurrentList();
  struct stat st {};
  const auto open = [&] {
    return list->Folder.Valid() ? OpenReleaseFile(list->Folder.Get(), name, st)
                                : OpenReleaseFile(List.Settings().ReleasePath, name, st);
  };
  if (const TKeptBytes kept = KeptContent(*list, name, st)) {
    code = rspFileData;
    co_await SendReply(connection, rspFileData, kept->Bytes, pace);
    co_return;
  }
  TFileDescriptor file = open();
  // Ends as the reply does, whole or not.
  const bool large = file.Valid() && st.st_size > TTrafficControl::kTurnFreeSize;
  std::optional<TFileTransfer> transfer =
      large ? Traffic.BeginTransfer(connection, session.Turn) : std::nullopt;
  if (large) {
    if (!transfer) {
      // A transfer waiting in line holds no file open, and sends the file as it
      // stands when its turn comes.
      file = TFileDescriptor();
      transfer.emplace(co_await Traffic.WaitTransfer(connection, session.Turn, pace.Waited()));
      file = open();
    }
  }
  // A file too large for the reply's length field is refused like a missing one.
  if (!file.Valid() || st.st_size > kMaxReplyBody) {
    code = rspError;
    co_await SendReply(connection, rspError, FileNotFoundBody(name), pace);
    co_return;
  }
  code = rspFileData;
  co_await SendFileReply(connection, file.Get(), st, pace);
}

}  // namespace zv
