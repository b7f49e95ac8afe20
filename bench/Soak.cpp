/*
 * Runs many checked clients against a server for a set time and reports errors, traffic and
 * latencies. RunSoak builds the plan, deals the clients out to workers and gives each worker a
 * thread with its own epoll loop and counters. Meanwhile the main thread opens the stalled
 * readers, waits for the deadline and notes their state. Counters are added up after the threads
 * are joined, so they need no lock.
 */
#include "Soak.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchEpoll.h"
#include "BenchErrno.h"
#include "LoadStatistics.h"
#include "NonBlockingConnect.h"
#include "SoakConnection.h"
#include "SoakPlan.h"
#include "platform/Process.h"

namespace zv::bench {
namespace {

constexpr size_t kReceiveBuffer = size_t{256} * 1024;
// Both the longest wait for events and the least time between two scans for clients whose thinking
// time is over.
constexpr std::chrono::milliseconds kTick{10};
// How long after the deadline the workers may go on finishing what is under way.
constexpr std::chrono::seconds kGrace{30};
constexpr std::chrono::seconds kStalledConnectLimit{30};

// Drives its share of the clients on one thread until each is finished or the hard stop.
class TSoakWorker {
 public:
  // Keeps a pointer to the plan, which must outlive the worker. One receive buffer serves all its
  // clients, as they are handled one at a time on one thread.
  TSoakWorker(const TSoakPlan& plan, std::vector<TSoakConnection> clients)
      : Plan(&plan), Clients(std::move(clients)), Buffer(kReceiveBuffer) {}

  // An exception leaving a thread's function would end the process, so its text is kept, and
  // RunSoak throws it again after the join.
  void Run() {
    try {
      Loop();
    } catch (const std::exception& error) {
      Fatal = error.what();
    }
  }

  const TSoakStats& Stats() const { return Totals; }
  const std::string& FatalError() const { return Fatal; }

 private:
  // A client's index in Clients is its epoll tag, so the vector must not be reordered or resized
  // while this runs.
  void Loop() {
    for (size_t i = 0; i < Clients.size(); ++i) {
      if (Clients[i].Connect(Totals)) Sync(i);
    }
    auto nextTick = Clock::now();
    while (Clock::now() < Plan->HardStop && !AllFinished()) {
      for (const epoll_event& event : Poller.Wait(kTick)) {
        Clients[event.data.u64].OnEvent(Buffer, Totals);
        Sync(event.data.u64);
      }
      const auto now = Clock::now();
      // Events can wake the loop far more often than once a tick; the scan over all clients is
      // held to one per tick.
      if (now < nextTick) continue;
      nextTick = now + kTick;
      for (size_t i = 0; i < Clients.size(); ++i) {
        if (Clients[i].Thinking() && Clients[i].WakeAt() <= now) {
          Clients[i].OnWake(Totals);
          Sync(i);
        }
      }
    }
    // Called for finished clients as well as for those cut off by the hard stop.
    for (TSoakConnection& client : Clients) client.GiveUp(Totals);
  }

  // Brings the epoll registration in line with what the client now waits for, and skips the call
  // when nothing changed. It has to follow Connect, OnEvent and OnWake, since a client whose new
  // wish is not registered could wait for an event that is not watched.
  void Sync(size_t index) {
    TSoakConnection& client = Clients[index];
    if (client.Finished() || client.Fd() < 0 || !client.WatchChanged()) return;
    Poller.Set(client.Fd(), index, client.Wanted());
    client.Watched();
  }

  bool AllFinished() const {
    return std::all_of(Clients.begin(), Clients.end(),
                       [](const TSoakConnection& client) { return client.Finished(); });
  }

  const TSoakPlan* Plan;
  std::vector<TSoakConnection> Clients;
  std::vector<char> Buffer;
  TEpoll Poller;
  TSoakStats Totals;
  std::string Fatal;
};

// The clients that ask for the big file and never read: the server's send buffer
// fills and its reply makes no progress until the send deadline (or never).
struct TStalledReaders {
  std::vector<TFileDescriptor> Sockets;
  uint64_t Failed = 0;
};

// Connects `count` clients, sends each one's request for the big file and returns the sockets
// unread. A client that cannot connect or send is counted in Failed and does not stop the others.
TStalledReaders OpenStalledReaders(const TSoakPlan& plan, size_t count) {
  TStalledReaders stalled;
  std::vector<TFileDescriptor> pending;
  for (size_t i = 0; i < count; ++i) {
    try {
      // Done can be ignored: a socket that is already connected is writable, so the first poll
      // reports it.
      pending.push_back(StartConnect(plan.Port).Socket);
    } catch (const std::exception&) {
      ++stalled.Failed;
    }
  }
  // All connects started at once; each sends its request when its handshake is done.
  const auto limit = Clock::now() + kStalledConnectLimit;
  while (!pending.empty() && Clock::now() < limit) {
    std::vector<pollfd> entries;
    for (const TFileDescriptor& socket : pending) entries.push_back({socket.Get(), POLLOUT, 0});
    // An interrupted poll leaves every revents at 0, so all sockets simply go into the next round.
    if (poll(entries.data(), entries.size(), 100) < 0 && errno != EINTR) ThrowErrno("poll");
    std::vector<TFileDescriptor> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      // A failed handshake also sets revents, as poll reports POLLERR and POLLHUP unasked;
      // ConnectOutcome tells the two cases apart.
      if (entries[i].revents == 0) {
        still.push_back(std::move(pending[i]));
        continue;
      }
      // The frame must go out in one send; a partial send counts as a failure.
      const bool sent = ConnectOutcome(pending[i].Get()) == 0 &&
                        send(pending[i].Get(), plan.Big.Frame.data(), plan.Big.Frame.size(),
                             MSG_NOSIGNAL) == static_cast<ssize_t>(plan.Big.Frame.size());
      if (sent) {
        stalled.Sockets.push_back(std::move(pending[i]));
      } else {
        ++stalled.Failed;
      }
    }
    pending = std::move(still);
  }
  // Whatever is still connecting at the limit has failed too; its sockets close on return.
  stalled.Failed += pending.size();
  return stalled;
}

// Bytes of the big file waiting unread in the stalled clients' receive buffers.
uint64_t QueuedBytes(const TStalledReaders& stalled) {
  uint64_t total = 0;
  for (const TFileDescriptor& socket : stalled.Sockets) {
    int queued = 0;
    if (ioctl(socket.Get(), FIONREAD, &queued) == 0) total += static_cast<uint64_t>(queued);
  }
  return total;
}

// Checks the clock in steps of 100 ms, so it can return that much late; a time already past
// returns at once.
void SleepUntil(Clock::time_point when) {
  while (Clock::now() < when) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

double SecondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void PrintCount(const char* name, uint64_t value) {
  std::printf("%s %llu\n", name, static_cast<unsigned long long>(value));
}

// Sorts the caller's vector in place, as PercentileOf needs ascending values. Without samples the
// count and the percentiles print as 0.
void PrintLatency(const char* phase, std::vector<int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  std::printf("probe_%s_count %zu\n", phase, ns.size());
  for (const auto& [suffix, fraction] :
       {std::pair{"p50", 0.50}, std::pair{"p99", 0.99}, std::pair{"max", 1.0}}) {
    std::printf("probe_%s_%s_ms %.2f\n", phase, suffix,
                static_cast<double>(PercentileOf(ns, fraction)) / 1e6);
  }
}

// A snapshot taken at the deadline, so the figures remain after the sockets are closed.
struct TStalledReport {
  size_t Open = 0;
  uint64_t Failed = 0;
  uint64_t Queued = 0;  // bytes unread in their receive buffers at the deadline
};

void PrintSoak(TSoakStats& stats, const TStalledReport& stalled, double elapsed) {
  PrintCount("requests", stats.Requests);
  PrintCount("replies", stats.Replies);
  PrintCount("list_replies", stats.ListReplies);
  PrintCount("file_replies", stats.FileReplies);
  std::printf("body_mb %.1f\n", static_cast<double>(stats.BodyBytes) / 1e6);
  PrintCount("cycles", stats.Cycles);
  PrintCount("connects", stats.Connects);
  PrintCount("aborts_close", stats.AbortsByClose);
  PrintCount("aborts_reset", stats.AbortsByReset);
  // Includes the stalled readers that failed, as the exit status does, so a printed 0 goes with a
  // return of 0.
  PrintCount("errors", stats.Errors() + stalled.Failed);
  PrintCount("errors_connect", stats.ConnectFailed);
  PrintCount("errors_wrong_code", stats.WrongCode);
  PrintCount("errors_wrong_length", stats.WrongLength);
  PrintCount("errors_wrong_digest", stats.WrongDigest);
  PrintCount("errors_closed", stats.ClosedByServer);
  PrintCount("errors_socket", stats.SocketErrors);
  PrintCount("errors_unfinished", stats.Unfinished);
  PrintCount("errors_never_served", stats.NeverServed);
  PrintCount("stalled_open", stalled.Open);
  PrintCount("errors_stalled_connect", stalled.Failed);
  // Counted in units of 2^20 bytes, unlike body_mb above, which uses 10^6.
  std::printf("stalled_queued_mib %.1f\n", static_cast<double>(stalled.Queued) / (1 << 20));
  PrintLatency("before_stalled", stats.ProbeNsBefore);
  PrintLatency("with_stalled", stats.ProbeNsWith);
  std::printf("elapsed_s %.1f\n", elapsed);
  std::fflush(stdout);
}

}  // namespace

// Returns 0 for a run without errors and 3 otherwise; a worker's fatal error is thrown instead,
// before anything is printed.
int RunSoak(const TArguments& arguments) {
  if (RaiseOpenFileLimit() < 0) ThrowErrno("setrlimit");
  const auto port = static_cast<uint16_t>(arguments.Number("port"));
  TSoakPlan plan = MakeSoakPlan(arguments, port);
  const uint64_t seconds = arguments.Number("seconds", 180);
  const size_t connections = arguments.Number("connections", 1000);
  const uint64_t abortPercent = std::min<uint64_t>(arguments.Number("abort-percent", 10), 100);
  const size_t threadCount = std::max<uint64_t>(arguments.Number("threads", 1), 1);
  const size_t stalledCount = arguments.Number("stalled", 200);
  // Taken after the plan is made, so that preparation does not use up the run's time. The workers
  // read these times, so all are set before the threads start.
  plan.Start = Clock::now();
  plan.WarmedUp = plan.Start + std::chrono::seconds(arguments.Number("warmup-s", 10));
  // By default the stalled readers come after a third of the run: at 60 s of 180.
  plan.StalledFrom =
      plan.Start + std::chrono::seconds(arguments.Number("stalled-after-s", seconds / 3));
  plan.Deadline = plan.Start + std::chrono::seconds(seconds);
  plan.HardStop = plan.Deadline + kGrace;

  // The aborting clients are spread evenly over the clients, and so over the threads.
  std::vector<std::vector<TSoakConnection>> shares(threadCount);
  for (size_t i = 0; i < connections; ++i) {
    // True where the running share of aborting clients reaches the next whole number. At 10
    // percent, client 9 gives 100 / 100 = 1 against 90 / 100 = 0 and aborts, then client 19, and
    // so on; 0 picks none and 100 picks all.
    const bool aborts = (i + 1) * abortPercent / 100 != i * abortPercent / 100;
    shares[i % threadCount].emplace_back(plan, aborts, 0x5EED0000 + i);
  }
  std::vector<TSoakWorker> workers;
  // The threads below hold references to the elements, so the vector must be complete before the
  // first one starts.
  workers.reserve(threadCount);
  for (auto& share : shares) workers.emplace_back(plan, std::move(share));

  // Declared outside the block so that the sockets stay open, still unread, until the workers have
  // finished.
  TStalledReaders stalled;
  TStalledReport report;
  {
    // The jthreads join at the end of this block, which is what makes reading the workers'
    // counters below free of races.
    std::vector<std::jthread> threads;
    for (TSoakWorker& worker : workers) threads.emplace_back([&worker] { worker.Run(); });
    if (stalledCount > 0) {
      SleepUntil(plan.StalledFrom);
      stalled = OpenStalledReaders(plan, stalledCount);
      std::fprintf(stderr, "soak: %zu stalled readers open at %.1f s\n", stalled.Sockets.size(),
                   SecondsSince(plan.Start));
    }
    SleepUntil(plan.Deadline);
    // Must be read while the sockets are open; the queue sizes are gone once they close.
    report = {stalled.Sockets.size(), stalled.Failed, QueuedBytes(stalled)};
  }
  TSoakStats totals;
  for (const TSoakWorker& worker : workers) {
    if (!worker.FatalError().empty()) throw std::runtime_error(worker.FatalError());
    totals.Add(worker.Stats());
  }
  // Includes the time the workers took after the deadline, so it can exceed --seconds.
  const double elapsed = SecondsSince(plan.Start);
  stalled.Sockets.clear();  // the stalled readers leave with the others
  PrintSoak(totals, report, elapsed);
  return totals.Errors() + report.Failed == 0 ? 0 : 3;
}

}  // namespace zv::bench
