/*
 * Drives a crowd of clients through one epoll loop and reports how the bytes and the finish times
 * spread over the run. RunStorm fetches the release once, before the clock starts, and TStorm
 * hands it to every client. Run starts all the connects before it first waits for events, then
 * passes each event to its client by index and adds the bytes received to a bin of 10 ms. When no
 * client is active or the deadline has passed, the tally, the finish times and the bins feed the
 * printed lines.
 */
#include "Storm.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <utility>
#include <vector>

#include "BenchEpoll.h"
#include "BenchErrno.h"
#include "ListedFiles.h"
#include "LoadStatistics.h"
#include "StormClient.h"
#include "platform/Process.h"
#include "protocol/UpdateProtocol.h"

namespace zv::bench {
namespace {

constexpr size_t kReadBuffer = size_t{256} * 1024;
// The width of one bin of received bytes: fine enough for a run of a second.
constexpr std::chrono::milliseconds kBin{10};
// Must stay one second divided by kBin, 1000 ms / 10 ms = 100, so the two change together.
constexpr size_t kBinsPerSecond = 100;
constexpr double kMiddleFrom = 0.2;
constexpr double kMiddleTo = 0.8;

using Seconds = std::chrono::duration<double>;

// The clients and the loop that drives them, with the bytes received per bin of time.
class TStorm {
 public:
  // One buffer serves all clients, since only one is read at a time. The vector does not grow
  // after this, so an index handed to epoll keeps naming the same client.
  TStorm(const TStormRelease& release, size_t count) : Buffer(kReadBuffer) {
    Clients.reserve(count);
    for (size_t i = 0; i < count; ++i) Clients.emplace_back(release, i);
  }

  // Starts every connect, then drives the clients until all are done or the deadline.
  void Run(StormClock::duration deadline) {
    // The bins and the finish times are measured from this moment, so it is taken before the first
    // connect.
    Started = StormClock::now();
    for (size_t i = 0; i < Clients.size(); ++i) StartClient(i);
    StartedAll = StormClock::now();
    const auto stop = Started + deadline;
    while (Active > 0 && StormClock::now() < stop) {
      // The short wait lets the loop notice the deadline even while no event comes.
      const auto events = Poller.Wait(std::chrono::milliseconds(50));
      const auto now = StormClock::now();
      for (const epoll_event& event : events) OnEvent(event.data.u64, now);
    }
    for (TStormClient& client : Clients) client.GiveUp(Tally);
  }

  const std::vector<TStormClient>& All() const { return Clients; }
  const TStormCounts& Counts() const { return Tally; }
  StormClock::time_point Start() const { return Started; }
  StormClock::duration StartSpan() const { return StartedAll - Started; }
  const std::vector<uint64_t>& BytesPerBin() const { return Bins; }
  uint64_t Received() const { return std::accumulate(Bins.begin(), Bins.end(), uint64_t{0}); }

 private:
  void StartClient(size_t index) {
    TStormClient& client = Clients[index];
    // A client that fails here is not added to Active, so the loop does not wait for it.
    if (!client.Start(Tally)) return;
    if (!client.Active()) return;  // connected at once, and failed already
    ++Active;
    Poller.Watch(client.Fd(), index, client.Connecting() ? EPOLLOUT : EPOLLIN);
  }

  void OnEvent(size_t index, StormClock::time_point now) {
    TStormClient& client = Clients[index];
    if (!client.Active()) return;
    // Read before OnEvent, which can complete the connect. The watch must then change from
    // EPOLLOUT to EPOLLIN, because a connected socket is nearly always writable and would keep
    // waking the loop for nothing.
    const bool wasConnecting = client.Connecting();
    const uint64_t got = client.OnEvent(Buffer, Tally, now);
    // Counted before the test below, so that the bytes of a client's last event are not lost.
    if (got > 0) Count(got, now);
    if (!client.Active()) {
      --Active;  // its socket is closed, and with it gone from the set
    } else if (wasConnecting) {
      Poller.Change(client.Fd(), index, EPOLLIN);
    }
  }

  void Count(uint64_t bytes, StormClock::time_point now) {
    // Bytes at 1234 ms go into bin 123, and the vector grows to 124 with zeros for silent bins.
    // Its size thus marks the last arrival, and PrintMiddleRate takes it as the length of the run.
    const auto bin = static_cast<size_t>((now - Started) / kBin);
    if (bin >= Bins.size()) Bins.resize(bin + 1, 0);
    Bins[bin] += bytes;
  }

  std::vector<TStormClient> Clients;
  std::vector<char> Buffer;
  TEpoll Poller;
  TStormCounts Tally;
  size_t Active = 0;
  std::vector<uint64_t> Bins;
  StormClock::time_point Started;
  StormClock::time_point StartedAll;
};

TStormRelease FetchRelease(uint16_t port, size_t digestsPerClient) {
  TStormRelease release;
  release.Port = port;
  release.ListFrame = zv::FileListRequestFrame();
  release.List = FetchFileList(port);
  release.Files = ListedFiles(release.List);
  release.DigestsPerClient = digestsPerClient;
  return release;
}

// Every byte that one client receives: the list's and each file's header and body.
uint64_t ReplyBytesPerClient(const TStormRelease& release) {
  // A list of 500 bytes and two files of 100 and 200 make 800 bytes plus three headers.
  uint64_t bytes = zv::kReplyHeaderSize + release.List.size();
  for (const TListedFile& file : release.Files) bytes += zv::kReplyHeaderSize + file.Size;
  return bytes;
}

void PrintCount(const char* key, uint64_t value) {
  // The cast is needed because uint64_t is unsigned long on some platforms, while %llu takes
  // unsigned long long.
  std::printf("%s %llu\n", key, static_cast<unsigned long long>(value));
}

void PrintCounts(const TStormCounts& counts, size_t clients) {
  PrintCount("clients", clients);
  PrintCount("finished", counts.Finished);
  PrintCount("errors", counts.Errors());
  const std::pair<const char*, uint64_t> kinds[] = {
      {"errors_connect", counts.ConnectFailed}, {"errors_send", counts.SendFailed},
      {"errors_closed", counts.ClosedByServer}, {"errors_socket", counts.SocketErrors},
      {"errors_wrong_code", counts.WrongCode},  {"errors_wrong_length", counts.WrongLength},
      {"errors_wrong_list", counts.WrongBytes}, {"errors_wrong_digest", counts.WrongDigest},
      {"errors_unfinished", counts.Unfinished}};
  for (const auto& [key, value] : kinds) PrintCount(key, value);
  PrintCount("digests_checked", counts.DigestsChecked);
}

void PrintRelease(const TStormRelease& release) {
  uint64_t bytes = 0;
  for (const TListedFile& file : release.Files) bytes += file.Size;
  PrintCount("release_files", release.Files.size());
  PrintCount("release_bytes", bytes);
  PrintCount("list_bytes", release.List.size());
  PrintCount("reply_bytes_per_client", ReplyBytesPerClient(release));
}

void PrintFinishTimes(const TStorm& storm) {
  std::vector<int64_t> finishNs;
  for (const TStormClient& client : storm.All()) {
    // Clients that did not finish are left out, so with 990 of 1000 finished these figures
    // describe the 990 only.
    if (!client.FinishedAt()) continue;
    finishNs.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(*client.FinishedAt() - storm.Start())
            .count());
  }
  std::sort(finishNs.begin(), finishNs.end());
  const double sum = std::accumulate(finishNs.begin(), finishNs.end(), 0.0);
  const double mean = finishNs.empty() ? 0 : sum / static_cast<double>(finishNs.size());
  const auto seconds = [](int64_t ns) { return static_cast<double>(ns) / 1e9; };
  std::printf("finish_first_s %.3f\n", seconds(PercentileOf(finishNs, 0)));
  std::printf("finish_mean_s %.3f\n", mean / 1e9);
  std::printf("finish_p50_s %.3f\n", seconds(PercentileOf(finishNs, 0.5)));
  std::printf("finish_p90_s %.3f\n", seconds(PercentileOf(finishNs, 0.9)));
  std::printf("finish_last_s %.3f\n", seconds(PercentileOf(finishNs, 1.0)));
}

// The rate from 20 % to 80 % of the run, where every client is at work: the start
// (connects, lists, the first pieces) and the end (the last few clients) say little
// of how a budget holds. Whole bins only; the run is the received bytes' span.
void PrintMiddleRate(const std::vector<uint64_t>& bins) {
  // With 1000 bins, or 10 s, the middle is bins 200 to 799 and 6 s long. With a single bin both
  // ends are 0, the span is 0 and the rate is printed as 0.
  const auto from = static_cast<size_t>(kMiddleFrom * static_cast<double>(bins.size()));
  const auto to = static_cast<size_t>(kMiddleTo * static_cast<double>(bins.size()));
  uint64_t bytes = 0;
  for (size_t bin = from; bin < to; ++bin) bytes += bins[bin];
  const double span = Seconds(kBin).count() * static_cast<double>(to - from);
  std::printf("middle_from_s %.3f\n", Seconds(kBin).count() * static_cast<double>(from));
  std::printf("middle_to_s %.3f\n", Seconds(kBin).count() * static_cast<double>(to));
  std::printf("middle_rate_bytes_per_s %.0f\n", span > 0 ? static_cast<double>(bytes) / span : 0);
  // Its slowest and fastest whole second, when it has one: how steadily the rate held.
  if (to - from < kBinsPerSecond) return;
  uint64_t slowest = UINT64_MAX;
  uint64_t fastest = 0;
  // Steps by whole seconds from the start of the middle and drops the rest: 1100 bins give a
  // middle from 220 to 880, six windows that end at 820, and the last 60 bins are ignored.
  for (size_t second = from; second + kBinsPerSecond <= to; second += kBinsPerSecond) {
    const auto first = bins.begin() + static_cast<std::ptrdiff_t>(second);
    const uint64_t inSecond =
        std::accumulate(first, first + static_cast<std::ptrdiff_t>(kBinsPerSecond), uint64_t{0});
    slowest = std::min(slowest, inSecond);
    fastest = std::max(fastest, inSecond);
  }
  PrintCount("middle_second_min_bytes", slowest);
  PrintCount("middle_second_max_bytes", fastest);
}

}  // namespace

int RunStorm(const TArguments& arguments) {
  // Every client needs a socket of its own, so the descriptor limit is raised before any is
  // opened.
  if (RaiseOpenFileLimit() < 0) ThrowErrno("setrlimit");
  const auto port = static_cast<uint16_t>(arguments.Number("port"));
  const size_t clients = arguments.Number("clients", 1000);
  const auto deadline = std::chrono::seconds(arguments.Number("deadline-s", 600));
  const TStormRelease release = FetchRelease(port, arguments.Number("md5-files", 1));

  // The clients are built on the release, so it is declared first and outlives the storm.
  TStorm storm(release, clients);
  storm.Run(deadline);
  const double elapsed = Seconds(StormClock::now() - storm.Start()).count();

  PrintCounts(storm.Counts(), clients);
  PrintRelease(release);
  PrintCount("received_bytes", storm.Received());
  PrintCount("expected_bytes", clients * ReplyBytesPerClient(release));
  PrintFinishTimes(storm);
  PrintMiddleRate(storm.BytesPerBin());
  std::printf("connects_started_in_ms %.1f\n",
              std::chrono::duration<double, std::milli>(storm.StartSpan()).count());
  std::printf("elapsed_s %.3f\n", elapsed);
  std::fflush(stdout);
  // One client short is enough for a 3: 999 finished of 1000 is a failed run.
  return storm.Counts().Finished == clients ? 0 : 3;
}

}  // namespace zv::bench
