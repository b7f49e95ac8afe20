/*
 * Runs one load client as a state machine in which the queue Expected holds what the server still
 * owes, in the order it was asked. OnEvent reads into the caller's buffer and Consume cuts the
 * bytes into replies: TakeHeader checks a header against the front of the queue, and CompleteReply
 * compares the body's digest and sends the next requests. Pause ends a cycle and OnWake begins
 * another, on a new socket after an abort. Fail counts an error and closes the client for good, so
 * the loops test state and socket again after each step.
 */
#include "SoakConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "NonBlockingConnect.h"
#include "protocol/UpdateProtocol.h"

namespace zv::bench {
namespace {

// Reads per readiness event, so that one connection cannot keep its thread.
constexpr int kReadsPerEvent = 4;
// A request frame that does not fit into an empty send buffer at once may wait this long.
constexpr int kSendWaitMs = 1000;

int64_t NsSince(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count();
}

}  // namespace

// NeverServed is left out because it is a subset: a reset before the first byte adds one to
// SocketErrors and one to NeverServed, yet it is one error.
uint64_t TSoakStats::Errors() const {
  return ConnectFailed + WrongCode + WrongLength + WrongDigest + ClosedByServer + SocketErrors +
         Unfinished;
}

void TSoakStats::Add(const TSoakStats& other) {
  Requests += other.Requests;
  Replies += other.Replies;
  ListReplies += other.ListReplies;
  FileReplies += other.FileReplies;
  BodyBytes += other.BodyBytes;
  Cycles += other.Cycles;
  AbortsByClose += other.AbortsByClose;
  AbortsByReset += other.AbortsByReset;
  Connects += other.Connects;
  ConnectFailed += other.ConnectFailed;
  WrongCode += other.WrongCode;
  WrongLength += other.WrongLength;
  WrongDigest += other.WrongDigest;
  ClosedByServer += other.ClosedByServer;
  SocketErrors += other.SocketErrors;
  Unfinished += other.Unfinished;
  NeverServed += other.NeverServed;
  ProbeNsBefore.insert(ProbeNsBefore.end(), other.ProbeNsBefore.begin(), other.ProbeNsBefore.end());
  ProbeNsWith.insert(ProbeNsWith.end(), other.ProbeNsWith.begin(), other.ProbeNsWith.end());
}

TSoakConnection::TSoakConnection(const TSoakPlan& plan, bool aborts, uint64_t seed)
    : Plan(&plan), Aborts(aborts), Random(seed) {}

// True means only that the connect got under way. One that completes at once starts its first
// cycle in here, so the client may already be Finished on return.
bool TSoakConnection::Connect(TSoakStats& stats) {
  try {
    TStartedConnect started = StartConnect(Plan->Port);
    Sock = std::move(started.Socket);
    GotBytes = false;
    ++stats.Connects;
    State = TState::Connecting;
    Connecting = true;
    Rewatch = true;
    if (started.Done) OnConnected(stats);
    return true;
  } catch (const std::exception&) {
    Fail(stats, stats.ConnectFailed);
    return false;
  }
}

void TSoakConnection::OnEvent(std::span<char> buffer, TSoakStats& stats) {
  if (State == TState::Finished || !Sock.Valid()) return;
  if (Connecting) {
    if (ConnectOutcome(Sock.Get()) != 0) {
      GotBytes = true;  // a refused connect is not the listen queue's silent drop
      return Fail(stats, stats.ConnectFailed);
    }
    return OnConnected(stats);
  }
  // Consuming a reply can close the socket or finish the client, so both are tested before each
  // recv.
  for (int i = 0; i < kReadsPerEvent && Sock.Valid() && State != TState::Finished; ++i) {
    const ssize_t got = recv(Sock.Get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0) return Fail(stats, stats.SocketErrors);
    if (got == 0) return Fail(stats, stats.ClosedByServer);
    Consume({buffer.data(), static_cast<size_t>(got)}, stats);
  }
}

void TSoakConnection::OnWake(TSoakStats& stats) {
  if (Clock::now() >= Plan->Deadline) return Finish();
  if (!Sock.Valid()) {
    Connect(stats);
    return;
  }
  State = TState::Working;
  StartCycle(stats);
}

void TSoakConnection::GiveUp(TSoakStats& stats) {
  if (State == TState::Connecting || (State == TState::Working && !Expected.empty())) {
    Fail(stats, stats.Unfinished);
  }
  Finish();
}

void TSoakConnection::OnConnected(TSoakStats& stats) {
  Connecting = false;
  Rewatch = true;
  State = TState::Working;
  StartCycle(stats);
}

void TSoakConnection::StartCycle(TSoakStats& stats) {
  if (Clock::now() >= Plan->Deadline) return Finish();
  ++stats.Cycles;
  Expected.clear();
  HeaderBytes.Clear();
  if (Aborts) {
    // The modulus is one more than the limit so that the limit itself can come up: 2097152 gives 0
    // to 2097152. Zero means leaving as soon as the file's header is in.
    AbortAt = Random.Next() % (Plan->AbortWithin + 1);
    Expected.push_back({TKind::List, nullptr});
    Expected.push_back({TKind::AbortedFile, &Plan->Big});
    stats.Requests += 2;
    SendAll(Plan->ListFrame + Plan->Big.Frame, stats);
    return;
  }
  const TSoakFile& probe = Plan->Probes[Random.Next() % Plan->Probes.size()];
  Expected.push_back({TKind::Probe, &probe});
  ++stats.Requests;
  ProbeSent = Clock::now();
  SendAll(probe.Frame, stats);
}

// The frames are a few dozen bytes each; they go in one call unless the send buffer
// is full, which only a server that stopped reading causes.
void TSoakConnection::SendAll(std::string_view bytes, TSoakStats& stats) {
  while (!bytes.empty()) {
    const ssize_t put = send(Sock.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put > 0) {
      bytes.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // This wait blocks the whole worker thread, its other clients included; when it times out, the
    // client fails with a socket error.
    pollfd entry{Sock.Get(), POLLOUT, 0};
    if (put < 0 && errno == EAGAIN && poll(&entry, 1, kSendWaitMs) == 1) continue;
    return Fail(stats, stats.SocketErrors);
  }
}

void TSoakConnection::Consume(std::string_view data, TSoakStats& stats) {
  GotBytes = true;
  while (!data.empty() && Sock.Valid() && State != TState::Finished) {
    // Bytes that no request asked for break the stream.
    if (Expected.empty()) return Fail(stats, stats.WrongLength);
    if (!HeaderBytes.Whole()) {
      data = TakeHeader(data, stats);
      continue;
    }
    // Stops at the end of this reply: with 100 body bytes due and 300 in hand, 100 are taken and
    // the other 200 begin the next header.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(data.size(), BodyLength - BodyGot));
    BodyGot += take;
    if (Expected.front().Kind == TKind::AbortedFile) {
      // The plan caps AbortAt at the size of the big file, so the abort comes no later than its
      // last byte and this reply never reaches CompleteReply.
      if (BodyGot >= AbortAt) return Abort(stats);
    } else {
      Md5.Update(data.substr(0, take));
    }
    data.remove_prefix(take);
    if (BodyGot == BodyLength) CompleteReply(stats);
  }
}

// A header may arrive split over several reads, and HeaderBytes keeps the part received so far.
// The empty result after a failure or an abort ends the loop in Consume.
std::string_view TSoakConnection::TakeHeader(std::string_view data, TSoakStats& stats) {
  data = HeaderBytes.Take(data);
  if (!HeaderBytes.Whole()) return data;
  const std::optional<zv::TReplyHeader> parsed = HeaderBytes.Parsed();
  if (!parsed) {
    Fail(stats, stats.WrongCode);
    return {};
  }
  const zv::TReplyHeader& reply = *parsed;
  const TExpected& expected = Expected.front();
  const bool isList = expected.Kind == TKind::List;
  if (reply.Code != (isList ? zv::rspFileList : zv::rspFileData)) {
    Fail(stats, stats.WrongCode);
    return {};
  }
  if (reply.Length != (isList ? Plan->ListSize : expected.File->Size)) {
    Fail(stats, stats.WrongLength);
    return {};
  }
  BodyLength = reply.Length;
  BodyGot = 0;
  Md5.Restart();
  if (expected.Kind == TKind::AbortedFile && AbortAt == 0) {
    Abort(stats);
    return {};
  }
  // An empty body has to be completed here: when the header was the last thing in the buffer, the
  // loop in Consume ends without reaching its own check.
  if (BodyLength == 0) CompleteReply(stats);
  return data;
}

void TSoakConnection::CompleteReply(TSoakStats& stats) {
  const TExpected done = Expected.front();
  const std::string& want = done.Kind == TKind::List ? Plan->ListDigest : done.File->Digest;
  if (Md5.FinishHex() != want) return Fail(stats, stats.WrongDigest);
  ++stats.Replies;
  ++(done.Kind == TKind::List ? stats.ListReplies : stats.FileReplies);
  stats.BodyBytes += BodyLength;
  // The time of sending picks the phase, so a probe sent just before StalledFrom counts as
  // "before" even when its reply comes later.
  if (done.Kind == TKind::Probe) {
    // The warm-up, when all clients start at once, belongs to neither phase.
    if (ProbeSent >= Plan->StalledFrom) {
      stats.ProbeNsWith.push_back(NsSince(ProbeSent));
    } else if (ProbeSent >= Plan->WarmedUp) {
      stats.ProbeNsBefore.push_back(NsSince(ProbeSent));
    }
  }
  Expected.pop_front();
  HeaderBytes.Clear();
  // An aborting client leaves here after its list, since the big file is still queued, and so
  // never goes on to the pipelined files.
  if (!Expected.empty()) return;  // more pipelined replies to come
  if (done.Kind == TKind::Probe) {
    Expected.push_back({TKind::List, nullptr});
    ++stats.Requests;
    return SendAll(Plan->ListFrame, stats);
  }
  if (done.Kind == TKind::List && !Plan->Files.empty()) {
    std::string frames;
    // Entries are queued in the order of their frames, because replies are matched by position
    // alone. The same file may be drawn twice.
    for (size_t i = 0; i < Plan->Pipeline; ++i) {
      const TSoakFile& file = Plan->Files[Random.Next() % Plan->Files.size()];
      Expected.push_back({TKind::File, &file});
      frames += file.Frame;
    }
    stats.Requests += Plan->Pipeline;
    return SendAll(frames, stats);
  }
  Pause();
}

// Half go with a FIN, half with a reset: the server sees EPIPE or ECONNRESET mid-send.
void TSoakConnection::Abort(TSoakStats& stats) {
  // Aborted counts from 0, so the first abort is a plain close and the second a reset. The reset
  // option has to be set while the socket is still open.
  if (Aborted++ % 2 == 1) {
    ResetOnClose(Sock.Get());
    ++stats.AbortsByReset;
  } else {
    ++stats.AbortsByClose;
  }
  Sock = TFileDescriptor();
  Expected.clear();
  HeaderBytes.Clear();
  Pause();
}

void TSoakConnection::Pause() {
  State = TState::Thinking;
  // A think time of 2000 ms gives a spread of 4001, so the pause is 0 to 4000 ms with a mean of
  // 2000.
  const auto spread = static_cast<uint64_t>(2 * Plan->Think.count() + 1);
  Wake = Clock::now() + std::chrono::milliseconds(Random.Next() % spread);
}

// A connection that went wrong once is not used again: its stream position is lost.
void TSoakConnection::Fail(TSoakStats& stats, uint64_t& counter) {
  ++counter;
  // This has to come before Finish, which lets go of the socket and would make the test false.
  if (!GotBytes && Sock.Valid()) ++stats.NeverServed;
  Finish();
}

void TSoakConnection::Finish() {
  State = TState::Finished;
  Expected.clear();
  Sock = TFileDescriptor();
}

}  // namespace zv::bench
