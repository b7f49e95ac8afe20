#pragma once

// Clients that download one reply each on a thread of their own, counting the
// bytes as they come, for the tests of budgets over real sockets; and the
// sampling of many of them once a second. A TDownload is started by one thread
// and read from any: its counters are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// The bytes each download received in each whole second from now on, for
// `seconds` seconds: [second][download]. A sample taken late (a busy or
// sanitized machine) is scaled to the second it stands for, so that its
// length, not the service, does not decide the figure.
std::vector<std::vector<uint64_t>> BytesPerSecond(const std::vector<const TDownload*>& downloads,
                                                  int seconds);

// From the second second on, by the end of each second the downloads together
// received at least 95 % of `rate` per second and at most 102 % of it plus
// `piece` (what may leave at once). Counted from the start of the second second
// to the end of each, so that a reader that fell behind (the machine busy) and
// catches up from its socket's buffer does not count as a burst.
void ExpectEverySecondWithin(const std::vector<std::vector<uint64_t>>& perSecond, uint64_t rate,
                             uint64_t piece);

// Over the seconds after the first, the fastest of equal downloads received at
// most 20 % more than the slowest.
void ExpectEvenShares(const std::vector<std::vector<uint64_t>>& perSecond);

}  // namespace zv::test
