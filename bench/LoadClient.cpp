#include "LoadClient.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "BenchEpoll.h"
#include "BenchErrno.h"
#include "support/Loopback.h"

namespace zv::bench {
namespace {

using zv::kReplyHeaderSize;

constexpr size_t kReceiveBufferSize = size_t{1} << 20;
// Reads per readiness event, so that one connection streaming a large file cannot
// keep the others of its thread waiting.
constexpr int kReadsPerEvent = 4;

// One connection of the closed loop: at most one request out at a time.
class TConnection {
 public:
  TConnection(TFileDescriptor socket, const TPlan& plan) : Sock(std::move(socket)), Plan(&plan) {}

  int Fd() const { return Sock.Get(); }
  // Waiting for a reply.
  bool Busy() const { return Waiting; }

  // Sends the next request when the plan allows one; false when it does not.
  bool SendNext(TStats& stats) {
    const auto now = Clock::now();
    if (Failed || !MaySendMore(now)) return false;
    if (!SendFrame(stats)) return false;
    ++Sent;
    Waiting = true;
    HeaderGot = 0;
    BodyGot = 0;
    Started = now;
    return true;
  }

  // Reads what has arrived; sends the next request after a whole reply.
  void OnReadable(std::span<char> buffer, TStats& stats) {
    for (int i = 0; i < kReadsPerEvent && !Failed; ++i) {
      const ssize_t got = recv(Sock.Get(), buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0) return Fail(stats.SocketErrors);
      if (got == 0) return Fail(stats.ClosedByServer);
      Consume({buffer.data(), static_cast<size_t>(got)}, stats);
    }
  }

  void GiveUp(TStats& stats) {
    if (Waiting && !Failed) Fail(stats.Unfinished);
  }

 private:
  bool MaySendMore(Clock::time_point now) const {
    return Sent < Plan->RequestsPerConnection && now < Plan->Deadline;
  }

  // The frame is a few dozen bytes and the socket has nothing else queued, so it
  // nearly always leaves in one call; the wait below is for the rare rest.
  bool SendFrame(TStats& stats) {
    std::string_view rest = Plan->Frame;
    while (!rest.empty()) {
      const ssize_t put = send(Sock.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (put > 0) {
        rest.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable()) continue;
      Fail(stats.SocketErrors);
      return false;
    }
    return true;
  }

  bool WaitWritable() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Plan->HardStop - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{Sock.Get(), POLLOUT, 0};
    return poll(&entry, 1, static_cast<int>(left.count())) == 1;
  }

  void Consume(std::string_view data, TStats& stats) {
    while (!data.empty() && !Failed) {
      if (!Waiting) return Fail(stats.ExtraBytes);
      if (HeaderGot < kReplyHeaderSize) {
        data = TakeHeader(data, stats);
        continue;
      }
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(data.size(), BodyLength - BodyGot));
      if (Plan->ExpectedBody && Plan->ExpectedBody->substr(BodyGot, take) != data.substr(0, take)) {
        return Fail(stats.WrongBytes);
      }
      BodyGot += take;
      data.remove_prefix(take);
      if (BodyGot == BodyLength) CompleteReply(stats);
    }
  }

  std::string_view TakeHeader(std::string_view data, TStats& stats) {
    const size_t take = std::min(data.size(), kReplyHeaderSize - HeaderGot);
    std::memcpy(Header.data() + HeaderGot, data.data(), take);
    HeaderGot += take;
    data.remove_prefix(take);
    if (HeaderGot < kReplyHeaderSize) return data;
    zv::TReplyHeader reply;
    try {
      reply = zv::ParseReplyHeader(
          std::string_view(reinterpret_cast<const char*>(Header.data()), Header.size()));
    } catch (const std::exception&) {
      Fail(stats.WrongCode);
      return data;
    }
    BodyLength = reply.Length;
    if (reply.Code != Plan->ExpectedCode) {
      Fail(stats.WrongCode);
    } else if (Plan->ExpectedLength && BodyLength != *Plan->ExpectedLength) {
      Fail(stats.WrongLength);
    } else if (BodyLength == 0) {
      CompleteReply(stats);
    }
    return data;
  }

  void CompleteReply(TStats& stats) {
    stats.LatencyNs.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Started).count());
    ++stats.Answered;
    stats.BodyBytes += BodyLength;
    stats.MinBody = std::min(stats.MinBody, BodyLength);
    stats.MaxBody = std::max(stats.MaxBody, BodyLength);
    Waiting = false;
    SendNext(stats);
  }

  // A connection that went wrong once is not used again: its stream position is lost.
  void Fail(uint64_t& counter) {
    ++counter;
    Failed = true;
    Waiting = false;
  }

  TFileDescriptor Sock;
  const TPlan* Plan;
  uint64_t Sent = 0;
  bool Waiting = false;
  bool Failed = false;
  std::array<uint8_t, kReplyHeaderSize> Header{};
  size_t HeaderGot = 0;
  uint64_t BodyLength = 0;
  uint64_t BodyGot = 0;
  Clock::time_point Started;
};

// Drives its share of the connections on one thread until each is finished or the
// hard stop comes.
class TWorker {
 public:
  TWorker(std::vector<TConnection> connections, const TPlan& plan)
      : Connections(std::move(connections)), Plan(&plan), Buffer(kReceiveBufferSize) {}

  void Run() {
    try {
      Loop();
    } catch (const std::exception& error) {
      Fatal = error.what();
    }
  }

  const TStats& Stats() const { return Totals; }
  const std::string& FatalError() const { return Fatal; }

 private:
  void Loop() {
    for (size_t i = 0; i < Connections.size(); ++i) {
      Poller.Watch(Connections[i].Fd(), i);
      Connections[i].SendNext(Totals);
    }
    size_t busy = CountBusy();
    while (busy > 0 && Clock::now() < Plan->HardStop) {
      for (const epoll_event& event : Poller.Wait(std::chrono::milliseconds(100))) {
        TConnection& connection = Connections[event.data.u64];
        if (!connection.Busy()) continue;
        connection.OnReadable(Buffer, Totals);
        if (!connection.Busy()) {
          Poller.Forget(connection.Fd());
          --busy;
        }
      }
    }
    for (TConnection& connection : Connections) connection.GiveUp(Totals);
  }

  size_t CountBusy() const {
    return static_cast<size_t>(std::count_if(Connections.begin(), Connections.end(),
                                             [](const TConnection& c) { return c.Busy(); }));
  }

  std::vector<TConnection> Connections;
  const TPlan* Plan;
  std::vector<char> Buffer;
  TEpoll Poller;
  TStats Totals;
  std::string Fatal;
};

}  // namespace

// The connect waits; from there on the workers need non-blocking reads. The request
// frames are small enough that Nagle's algorithm would only add delay.
TFileDescriptor ConnectForLoad(uint16_t port, uint32_t source) {
  return ConnectLoopback(port, {.NoDelay = true, .NonBlocking = true, .Source = source});
}

std::vector<TFileDescriptor> OpenConnections(uint16_t port, size_t count) {
  std::vector<TFileDescriptor> sockets;
  sockets.reserve(count);
  for (size_t i = 0; i < count; ++i) sockets.push_back(ConnectForLoad(port));
  return sockets;
}

TRunResult RunClosedLoop(std::vector<TFileDescriptor> sockets, size_t threadCount,
                         const TPlan& plan) {
  threadCount = std::clamp<size_t>(threadCount, 1, std::max<size_t>(sockets.size(), 1));
  std::vector<std::vector<TConnection>> shares(threadCount);
  for (size_t i = 0; i < sockets.size(); ++i) {
    shares[i % threadCount].emplace_back(std::move(sockets[i]), plan);
  }
  std::vector<TWorker> workers;
  workers.reserve(threadCount);
  for (auto& share : shares) workers.emplace_back(std::move(share), plan);

  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers.size());
    for (TWorker& worker : workers) threads.emplace_back([&worker] { worker.Run(); });
  }
  TRunResult result;
  result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const TWorker& worker : workers) {
    if (!worker.FatalError().empty()) throw std::runtime_error(worker.FatalError());
    result.Stats.Add(worker.Stats());
  }
  return result;
}

}  // namespace zv::bench
