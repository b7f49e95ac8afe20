/*
 * Opens a burst of non-blocking connections from one thread, sends one file-list request on each,
 * and reports how long connecting and the first reply byte took. RunBurst reads the kernel's
 * listen counters, lets TBurst run, reads them again and prints the differences with the tallies
 * and percentiles. Inside TBurst, one epoll set drives each client from Connecting to Waiting and
 * then to Done or Failed, with the client's index as the event tag. A client still Connecting or
 * Waiting at the deadline enters no tally and is worked out by subtraction.
 */
#include "ConnectBurst.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "BenchEpoll.h"
#include "BenchErrno.h"
#include "ListenCounters.h"
#include "LoadClient.h"
#include "LoadStatistics.h"
#include "NonBlockingConnect.h"
#include "platform/Process.h"
#include "protocol/UpdateProtocol.h"

namespace zv::bench {
namespace {

constexpr size_t kReadBuffer = size_t{256} * 1024;

// One client of the burst: connect, one list request, the whole reply.
struct TBurstClient {
  // Connecting waits for writability and Waiting for reply bytes. Done and Failed are final:
  // Finish takes the descriptor out of the epoll set, so no later wait reports it.
  enum TState { Connecting, Waiting, Done, Failed };

  TFileDescriptor Socket;
  TState State = Connecting;
  Clock::time_point Started;
  // Empty until the connect is seen to succeed; a client that later fails keeps it, so the connect
  // percentiles include such clients.
  std::optional<Clock::time_point> Connected;
  std::optional<Clock::time_point> FirstByte;
  // Collects the reply header across reads, because the receive buffer is shared by the clients
  // and overwritten by the next recv.
  std::array<uint8_t, zv::kReplyHeaderSize> Header{};
  size_t HeaderGot = 0;
  uint64_t BodyLength = 0;
  uint64_t BodyGot = 0;
};

struct TBurstCounts {
  uint64_t SocketFailed = 0;   // no socket or an immediate connect error
  uint64_t ConnectFailed = 0;  // the handshake failed (refused, timed out)
  uint64_t SendFailed = 0;
  uint64_t ClosedByServer = 0;
  uint64_t WrongReply = 0;  // not a list reply, or a list of another length than the first
  uint64_t Answered = 0;
  // Length announced by the first list header accepted in the run; later replies are compared with
  // it.
  std::optional<uint64_t> ListLength;
};

class TBurst {
 public:
  // The client vector gets its full size here and is not resized later, so indices used as epoll
  // tags and references held by the handlers stay valid.
  TBurst(uint16_t port, size_t count) : Port(port), Clients(count), Buffer(kReadBuffer) {}

  // Starts every connect, then drives the clients until all are done or the deadline.
  void Run(Clock::duration deadline) {
    const std::string frame = zv::FileListRequestFrame();
    // No events are polled until this loop ends, so a handshake that finishes meanwhile is noticed
    // only afterwards, and its measured connect time includes that wait.
    for (size_t i = 0; i < Clients.size(); ++i) Start(i, frame);
    StartedAll = Clock::now();
    // The deadline counts from the first client's start, so the time spent starting the others is
    // part of it.
    const auto stop = Clients.empty() ? Clock::now() : Clients.front().Started + deadline;
    while (Open > 0 && Clock::now() < stop) {
      // The 50 ms limit makes the loop look at the clock even when no socket has events.
      for (const epoll_event& event : Poller.Wait(std::chrono::milliseconds(50))) {
        TBurstClient& client = Clients[event.data.u64];
        if (client.State == TBurstClient::Connecting) {
          OnConnected(event.data.u64, frame);
        } else if (client.State == TBurstClient::Waiting) {
          OnReadable(client);
        }
      }
    }
  }

  const std::vector<TBurstClient>& All() const { return Clients; }
  // How long starting every connect took: the width of the burst.
  Clock::duration StartSpan() const {
    return Clients.empty() ? Clock::duration{} : StartedAll - Clients.front().Started;
  }
  const TBurstCounts& Counts() const { return Tally; }

 private:
  void Start(size_t index, const std::string& frame) {
    TBurstClient& client = Clients[index];
    client.Started = Clock::now();
    try {
      TStartedConnect started = StartConnect(Port);
      client.Socket = std::move(started.Socket);
      // Open counts started clients that have not finished; Run stops early when it reaches zero.
      ++Open;
      // Must come before OnConnected, which modifies or removes this registration. EPOLLOUT is how
      // a non-blocking connect signals that it has ended.
      Poller.Watch(client.Socket.Get(), index, EPOLLOUT);
      if (started.Done) OnConnected(index, frame);
    } catch (const std::system_error&) {
      ++Tally.SocketFailed;
      client.State = TBurstClient::Failed;
    }
  }

  void OnConnected(size_t index, const std::string& frame) {
    TBurstClient& client = Clients[index];
    if (ConnectOutcome(client.Socket.Get()) != 0) return Finish(client, Tally.ConnectFailed);
    // Taken before the send, so the connect time leaves the request out.
    client.Connected = Clock::now();
    // A few bytes into an empty send buffer: they always go in one call.
    if (send(client.Socket.Get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      return Finish(client, Tally.SendFailed);
    }
    client.State = TBurstClient::Waiting;
    // The set is level-triggered and an idle socket stays writable, so keeping EPOLLOUT would wake
    // the loop continuously while the reply is awaited.
    Poller.Change(client.Socket.Get(), index, EPOLLIN);
  }

  void OnReadable(TBurstClient& client) {
    // One read per event is enough: bytes left in the socket raise another event at the next wait.
    const ssize_t got = recv(client.Socket.Get(), Buffer.data(), Buffer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got < 0) return Finish(client, Tally.ClosedByServer);
    if (got == 0) return Finish(client, Tally.ClosedByServer);
    if (!client.FirstByte) client.FirstByte = Clock::now();
    Consume(client, {Buffer.data(), static_cast<size_t>(got)});
  }

  // Fills the header first, then only counts body bytes without keeping them. With a body of 100
  // bytes, reads that bring 60 and 40 after the header complete the client, while 60 and 41 make
  // it a wrong reply. An empty body completes as soon as the header is whole.
  void Consume(TBurstClient& client, std::string_view data) {
    if (client.HeaderGot < zv::kReplyHeaderSize) {
      const size_t take = std::min(data.size(), zv::kReplyHeaderSize - client.HeaderGot);
      std::memcpy(client.Header.data() + client.HeaderGot, data.data(), take);
      client.HeaderGot += take;
      data.remove_prefix(take);
      if (client.HeaderGot < zv::kReplyHeaderSize) return;
      if (!AcceptHeader(client)) return Finish(client, Tally.WrongReply);
    }
    client.BodyGot += data.size();
    if (client.BodyGot > client.BodyLength) return Finish(client, Tally.WrongReply);
    if (client.BodyGot == client.BodyLength) Complete(client);
  }

  bool AcceptHeader(TBurstClient& client) {
    zv::TReplyHeader reply;
    try {
      reply = zv::ParseReplyHeader(std::string_view(
          reinterpret_cast<const char*>(client.Header.data()), zv::kReplyHeaderSize));
    } catch (const std::exception&) {
      return false;
    }
    if (reply.Code != zv::rspFileList) return false;
    // The first list reply sets the reference and so matches itself.
    if (!Tally.ListLength) Tally.ListLength = reply.Length;
    client.BodyLength = reply.Length;
    return reply.Length == *Tally.ListLength;
  }

  // The socket stays open to the end of the run, so that the server holds every
  // connection of the burst at once, as it would with real clients.
  void Finish(TBurstClient& client, uint64_t& counter) {
    ++counter;
    --Open;
    client.State = TBurstClient::Failed;
    Poller.Forget(client.Socket.Get());
  }

  void Complete(TBurstClient& client) {
    Finish(client, Tally.Answered);
    // Overrides the Failed state that Finish has just set, so this order matters.
    client.State = TBurstClient::Done;
  }

  uint16_t Port;
  std::vector<TBurstClient> Clients;
  std::vector<char> Buffer;
  TEpoll Poller;
  TBurstCounts Tally;
  size_t Open = 0;
  Clock::time_point StartedAll;
};

// Sorts the caller's vector in place before taking percentiles; 1,500,000 ns prints as 1.5.
void PrintMs(const char* name, std::vector<int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  for (const auto& [suffix, fraction] :
       {std::pair{"p50", 0.50}, std::pair{"p99", 0.99}, std::pair{"max", 1.0}}) {
    std::printf("%s_%s_ms %.1f\n", name, suffix,
                static_cast<double>(PercentileOf(ns, fraction)) / 1e6);
  }
}

// Counts of first bytes by the SYN retransmissions that they waited for: the
// kernel retries after 1 s, 3 s, 7 s, 15 s, 31 s and 63 s.
void PrintWaves(const std::vector<int64_t>& firstByteNs) {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kBounds[] = {1, 3, 7, 15, 31, 63};
  std::printf("first_byte_waves");
  int64_t from = 0;
  for (const int64_t bound : kBounds) {
    const auto count = std::count_if(firstByteNs.begin(), firstByteNs.end(), [&](int64_t ns) {
      // Half-open ranges, so each time falls in one bucket: 3.2 s counts under <7s, and exactly 1
      // s under <3s.
      return ns >= from * kSecond && ns < bound * kSecond;
    });
    std::printf(" <%llds:%lld", static_cast<long long>(bound), static_cast<long long>(count));
    from = bound;
  }
  const auto rest = std::count_if(firstByteNs.begin(), firstByteNs.end(),
                                  [&](int64_t ns) { return ns >= from * kSecond; });
  std::printf(" later:%lld\n", static_cast<long long>(rest));
}

int64_t NsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

}  // namespace

int RunBurst(const TArguments& arguments) {
  // Each client holds its descriptor until the run ends, so a large burst needs a high limit.
  if (RaiseOpenFileLimit() < 0) ThrowErrno("setrlimit");
  const auto port = static_cast<uint16_t>(arguments.Number("port"));
  const size_t count = arguments.Number("connections", 1000);
  const auto deadline = std::chrono::seconds(arguments.Number("deadline-s", 90));

  const TListenCounters before = ReadListenCounters();
  const auto start = Clock::now();
  TBurst burst(port, count);
  burst.Run(deadline);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const TListenCounters after = ReadListenCounters();

  std::vector<int64_t> connectNs;
  std::vector<int64_t> firstByteNs;
  uint64_t slowerThanOneSecond = 0;
  for (const TBurstClient& client : burst.All()) {
    if (client.Connected) connectNs.push_back(NsBetween(client.Started, *client.Connected));
    if (client.State != TBurstClient::Done) continue;
    // Done is reached only through OnReadable, which sets FirstByte before consuming data, so the
    // value is present here.
    firstByteNs.push_back(NsBetween(client.Started, *client.FirstByte));
    if (firstByteNs.back() >= 1'000'000'000) ++slowerThanOneSecond;
  }
  const TBurstCounts& counts = burst.Counts();
  // Clients cut off by the deadline: of 1000 with 990 answered and 4 refused, 6 remain.
  const uint64_t unanswered = count - counts.Answered - counts.SocketFailed - counts.ConnectFailed -
                              counts.SendFailed - counts.ClosedByServer - counts.WrongReply;
  std::printf("connections %zu\n", count);
  std::printf("connected %zu\n", connectNs.size());
  std::printf("answered %llu\n", static_cast<unsigned long long>(counts.Answered));
  std::printf("unanswered_at_deadline %llu\n", static_cast<unsigned long long>(unanswered));
  std::printf("socket_failed %llu\n", static_cast<unsigned long long>(counts.SocketFailed));
  std::printf("connect_failed %llu\n", static_cast<unsigned long long>(counts.ConnectFailed));
  std::printf("closed_or_send_failed %llu\n",
              static_cast<unsigned long long>(counts.ClosedByServer + counts.SendFailed));
  std::printf("wrong_reply %llu\n", static_cast<unsigned long long>(counts.WrongReply));
  std::printf("list_bytes %llu\n", static_cast<unsigned long long>(counts.ListLength.value_or(0)));
  PrintMs("connect", connectNs);
  PrintMs("first_byte", firstByteNs);
  std::printf("first_byte_over_1s %llu\n", static_cast<unsigned long long>(slowerThanOneSecond));
  PrintWaves(firstByteNs);
  std::printf("connects_started_in_ms %.1f\n",
              std::chrono::duration<double, std::milli>(burst.StartSpan()).count());
  std::printf("listen_overflows_delta %llu\n",
              static_cast<unsigned long long>(after.Overflows - before.Overflows));
  std::printf("listen_drops_delta %llu\n",
              static_cast<unsigned long long>(after.Drops - before.Drops));
  std::printf("elapsed_s %.3f\n", elapsed);
  std::fflush(stdout);
  return counts.Answered == count ? 0 : 3;
}

}  // namespace zv::bench
