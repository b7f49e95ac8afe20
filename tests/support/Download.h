#pragma once

// Clients that download one reply each on a thread of their own, counting the
// bytes as they come, for the tests of budgets over real sockets; and the
// sampling of many of them once a second. A TDownload is started by one thread
// and read from any: its counters are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace zv::test {

class TDownload {
 public:
  // Connects to 127.0.0.1:port from `source` (host byte order; INADDR_ANY: the
  // system's choice), sends `request` and reads the reply as fast as it comes,
  // or not at all while paused.
  TDownload(uint16_t port, const std::string& request, uint32_t source = INADDR_ANY,
            bool paused = false);
  // Closes the connection, whatever the reply's state.
  ~TDownload();
  TDownload(const TDownload&) = delete;
  TDownload& operator=(const TDownload&) = delete;

  // Reply bytes received so far, the header included.
  uint64_t Received() const { return Got.load(); }
  // Some of the reply has come, read or not.
  bool Arrived() const;
  // The whole reply has come.
  bool Finished() const { return Done.load(); }
  // The server closed the connection before the whole reply came.
  bool Cut() const { return Closed.load() && !Done.load(); }
  // While paused the client reads nothing, so its transfer stalls once the
  // socket's buffers are full (its receive buffer is kept small).
  void Pause(bool paused) { Paused = paused; }

 private:
  void Read(const std::stop_token& stop);

  int Sock = -1;
  std::atomic<uint64_t> Got{0};
  std::atomic<bool> Done{false};
  std::atomic<bool> Closed{false};
  std::atomic<bool> Paused{false};
  std::jthread Reader;
};

using TDownloads = std::vector<std::unique_ptr<TDownload>>;
// `count` of `downloads` from `from` on, to sample.
std::vector<const TDownload*> Views(const TDownloads& downloads, size_t from = 0,
                                    size_t count = SIZE_MAX);

// The bytes each download received since the sampling began, taken at the end
// of each second, with the seconds each sample stands for as it was taken.
struct TSamples {
  std::vector<double> Seconds;               // [sample]
  std::vector<std::vector<uint64_t>> Bytes;  // [sample][download], from the start
  // Of downloads [from, from + count) at `sample`.
  uint64_t Total(size_t sample, size_t from = 0, size_t count = SIZE_MAX) const;
};
TSamples SampleBytes(const std::vector<const TDownload*>& downloads, int seconds);

// Rates over real sockets, on a machine that may be slow and loaded: what they
// check is that a budget binds, not its precision (the ledger's tests and
// bench/storm.sh hold that). No byte arrives before the budgets let it go, so
// by each sample the downloads together (or the one at `only`) received at most
// 2 % and 50 ms of `rate` over what it lets through since the sampling began,
// plus `onTheWay` (bytes let go before and still in the sockets); and from the
// second sample on at least half of it, where an unbudgeted reply would be far
// above and a slow machine may fall behind.
void ExpectBudgetBinds(const TSamples& samples, uint64_t rate, uint64_t onTheWay = 0,
                       std::optional<size_t> only = std::nullopt);

// After the first sample, the fastest of equal downloads received at most half
// as much again as the slowest: none is starved.
void ExpectEvenShares(const TSamples& samples);

}  // namespace zv::test
