#include "StormClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "NonBlockingConnect.h"

namespace zv::bench {
namespace {

// Reads per readiness event, so that one client cannot keep the others waiting.
constexpr int kReadsPerEvent = 4;

}  // namespace

uint64_t TStormCounts::Errors() const {
  return ConnectFailed + SendFailed + ClosedByServer + SocketErrors + WrongCode + WrongLength +
         WrongBytes + WrongDigest + Unfinished;
}

TStormClient::TStormClient(const TStormRelease& release, size_t index)
    : Release(&release), Index(index) {}

bool TStormClient::Start(TStormCounts& counts) {
  try {
    TStartedConnect started = StartConnect(Release->Port, SpreadSource(Index));
    Sock = std::move(started.Socket);
    State = TState::Connecting;
    if (started.Done) OnConnected(counts);
    return true;
  } catch (const std::exception&) {
    Fail(counts.ConnectFailed);
    return false;
  }
}

uint64_t TStormClient::OnEvent(std::span<char> buffer, TStormCounts& counts,
                               StormClock::time_point now) {
  if (State == TState::Connecting) {
    if (ConnectOutcome(Sock.Get()) != 0) {
      Fail(counts.ConnectFailed);
    } else {
      OnConnected(counts);
    }
    return 0;
  }
  uint64_t received = 0;
  for (int i = 0; i < kReadsPerEvent && State == TState::Receiving; ++i) {
    const ssize_t got = recv(Sock.Get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got < 0) {
      Fail(counts.SocketErrors);
      break;
    }
    if (got == 0) {
      Fail(counts.ClosedByServer);
      break;
    }
    received += static_cast<uint64_t>(got);
    Consume({buffer.data(), static_cast<size_t>(got)}, counts, now);
  }
  return received;
}

void TStormClient::GiveUp(TStormCounts& counts) {
  if (Active()) Fail(counts.Unfinished);
}

void TStormClient::OnConnected(TStormCounts& counts) {
  State = TState::Receiving;
  Awaited = 0;
  Send(Release->ListFrame, counts);
}

// Every request goes out after the whole reply to the one before, into an empty send
// buffer, so a frame of a few dozen bytes always leaves in one call.
void TStormClient::Send(const std::string& frame, TStormCounts& counts) {
  HeaderBytes.Clear();
  if (send(Sock.Get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size())) {
    Fail(counts.SendFailed);
  }
}

void TStormClient::Consume(std::string_view data, TStormCounts& counts,
                           StormClock::time_point now) {
  while (!data.empty() && State == TState::Receiving) {
    data = !HeaderBytes.Whole() ? TakeHeader(data, counts) : TakeBody(data, counts);
    if (State != TState::Receiving || !HeaderBytes.Whole() || BodyGot < BodyLength) {
      continue;
    }
    // The next request is not out yet: nothing asked for more bytes.
    if (!data.empty()) return Fail(counts.WrongLength);
    CompleteReply(counts, now);
  }
}

std::string_view TStormClient::TakeHeader(std::string_view data, TStormCounts& counts) {
  data = HeaderBytes.Take(data);
  if (!HeaderBytes.Whole()) return data;
  const std::optional<zv::TReplyHeader> parsed = HeaderBytes.Parsed();
  if (!parsed) {
    Fail(counts.WrongCode);
    return {};
  }
  const zv::TReplyHeader& reply = *parsed;
  const bool list = Awaited == 0;
  if (reply.Code != (list ? zv::rspFileList : zv::rspFileData)) {
    Fail(counts.WrongCode);
    return {};
  }
  const uint64_t want = list ? Release->List.size() : Release->Files[Awaited - 1].Size;
  if (reply.Length != want) {
    Fail(counts.WrongLength);
    return {};
  }
  BodyLength = reply.Length;
  BodyGot = 0;
  Digesting = !list && ChecksDigestOf(Awaited - 1);
  if (Digesting) {
    if (!Md5) Md5.emplace();
    Md5->Restart();
  }
  return data;
}

std::string_view TStormClient::TakeBody(std::string_view data, TStormCounts& counts) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(data.size(), BodyLength - BodyGot));
  const std::string_view piece = data.substr(0, take);
  if (Awaited == 0 && Release->List.compare(BodyGot, take, piece) != 0) {
    Fail(counts.WrongBytes);
    return {};
  }
  if (Digesting) Md5->Update(piece);
  BodyGot += take;
  data.remove_prefix(take);
  return data;
}

void TStormClient::CompleteReply(TStormCounts& counts, StormClock::time_point now) {
  if (Digesting) {
    if (Md5->FinishHex() != Release->Files[Awaited - 1].Digest) return Fail(counts.WrongDigest);
    ++counts.DigestsChecked;
  }
  if (Awaited == Release->Files.size()) {
    ++counts.Finished;
    Finished = now;
    State = TState::Done;
    Sock = TFileDescriptor();
    return;
  }
  ++Awaited;
  Send(Release->Files[Awaited - 1].Frame, counts);
}

// Client N checks files N, N + 1, ... (modulo their count), so that across the clients
// every file is checked about as often as any other. A file the server could not
// digest is listed without a digest and cannot be checked.
bool TStormClient::ChecksDigestOf(size_t file) const {
  const size_t count = Release->Files.size();
  if (Release->Files[file].Digest.empty()) return false;
  return (file + count - Index % count) % count < Release->DigestsPerClient;
}

// A client that went wrong once is not used again: its stream position is lost.
void TStormClient::Fail(uint64_t& counter) {
  ++counter;
  State = TState::Failed;
  Sock = TFileDescriptor();
}

}  // namespace zv::bench
