/*
 * Runs test clients that each download on a thread of their own, and judges how a server divides
 * its sending rate among them. TDownload sends one request and counts the bytes that arrive;
 * SampleBytes reads those counts once a second into TSamples. The two Expect functions then check
 * the samples against a total rate and against each other, with room for timing noise.
 */
#include "support/Download.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <system_error>

#include "protocol/UpdateProtocol.h"

namespace zv::test {

TDownload::TDownload(uint16_t port, const std::string& request, uint32_t source, bool paused)
    : Sock(ConnectLoopback(port, {.Source = source}).Release()), Paused(paused) {
  // A small receive buffer makes a paused client stall its transfer soon.
  const int small = 64 * 1024;
  setsockopt(Sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A partial send counts as failure too. MSG_NOSIGNAL turns a closed connection into an error
  // instead of a signal that would end the test program.
  if (send(Sock, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(Sock);
    throw std::system_error(errno, std::generic_category(), "send");
  }
  // Started last, since Read uses the socket and the paused flag from its first step.
  Reader = std::jthread([this](const std::stop_token& stop) { Read(stop); });
}

TDownload::~TDownload() {
  Reader.request_stop();
  // The thread must have ended before the socket closes, or it could poll a descriptor that is
  // closed or already used for something else.
  Reader.join();
  close(Sock);
}

bool TDownload::Arrived() const {
  // A paused client reads nothing and its count stays 0, so the socket itself is asked whether
  // data waits.
  if (Got > 0) return true;
  pollfd waiter{Sock, POLLIN, 0};
  return poll(&waiter, 1, 0) == 1;
}

void TDownload::Read(const std::stop_token& stop) {
  std::array<char, 1 << 16> buffer{};
  std::string header;
  uint64_t wanted = UINT64_MAX;  // known once the header is whole
  while (!stop.stop_requested() && !Done) {
    pollfd waiter{Sock, POLLIN, 0};
    // The short wait lets the loop notice a stop request or a change of Paused within about 20 ms.
    if (Paused || poll(&waiter, 1, 20) != 1) {
      if (Paused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const ssize_t got = recv(Sock, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      Closed = true;
      return;
    }
    if (header.size() < kReplyHeaderSize) {
      // Takes only the bytes the header still lacks; the rest of the chunk is body. Got counts
      // both, so `wanted` includes the header's size.
      header.append(buffer.data(),
                    std::min(static_cast<size_t>(got), kReplyHeaderSize - header.size()));
      if (header.size() == kReplyHeaderSize) {
        wanted = kReplyHeaderSize + ParseReplyHeader(header).Length;
      }
    }
    Got += static_cast<uint64_t>(got);
    if (Got >= wanted) Done = true;
  }
}

std::vector<const TDownload*> Views(const TDownloads& downloads, size_t from, size_t count) {
  std::vector<const TDownload*> views;
  // Stops at the end of the list: with 5 downloads, from 3 and count 4, it gives those at 3 and 4.
  for (size_t i = from; i < std::min(downloads.size(), from + count); ++i) {
    views.push_back(downloads[i].get());
  }
  return views;
}

uint64_t TSamples::Total(size_t sample, size_t from, size_t count) const {
  const std::vector<uint64_t>& bytes = Bytes[sample];
  // Capping count first keeps the sum from wrapping when count is huge: for 5 entries and from 2,
  // it becomes 2 + 5 = 7 and is cut to 5. `from` must not exceed the number of entries.
  const size_t to = std::min(bytes.size(), from + std::min(count, bytes.size()));
  return std::accumulate(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                         bytes.begin() + static_cast<std::ptrdiff_t>(to), uint64_t{0});
}

TSamples SampleBytes(const std::vector<const TDownload*>& downloads, int seconds) {
  const auto take = [&] {
    std::vector<uint64_t> totals;
    for (const TDownload* download : downloads) totals.push_back(download->Received());
    return totals;
  };
  const auto start = std::chrono::steady_clock::now();
  const std::vector<uint64_t> before = take();
  TSamples samples;
  for (int second = 1; second <= seconds; ++second) {
    // Sleeping until a point reckoned from the start keeps small delays from adding up over the
    // seconds.
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    std::vector<uint64_t> now = take();
    // Taken after the counts: the time stands for no less than they do.
    samples.Seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Each sample holds the bytes since the start, not those of the last second alone.
    for (size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
    samples.Bytes.push_back(std::move(now));
  }
  return samples;
}

void ExpectBudgetBinds(const TSamples& samples, uint64_t rate, uint64_t onTheWay,
                       std::optional<size_t> only) {
  const auto budget = static_cast<double>(rate);
  for (size_t sample = 0; sample < samples.Seconds.size(); ++sample) {
    const double seconds = samples.Seconds[sample];
    const uint64_t got = only ? samples.Bytes[sample][*only] : samples.Total(sample);
    // At 1,000,000 B/s, 2 seconds allow 1,000,000 * (2.04 + 0.05) = 2,090,000 bytes, plus what was
    // already on the way.
    EXPECT_LE(static_cast<double>(got),
              budget * (seconds * 1.02 + 0.05) + static_cast<double>(onTheWay))
        << "after " << seconds << " s, against " << rate << " B/s";
    if (sample == 0) continue;
    // The lower bound leaves out one second for starting up and asks for half the rate after it:
    // 500,000 bytes at 2 seconds for the same rate.
    EXPECT_GE(static_cast<double>(got), budget * (seconds - 1) / 2)
        << "after " << seconds << " s, against " << rate << " B/s";
  }
}

void ExpectEvenShares(const TSamples& samples) {
  const std::vector<uint64_t>& first = samples.Bytes.front();
  const std::vector<uint64_t>& last = samples.Bytes.back();
  std::vector<uint64_t> shares;
  // Subtracting the first sample leaves out the uneven start, so at least two samples are needed
  // for a share above 0.
  for (size_t i = 0; i < last.size(); ++i) shares.push_back(last[i] - first[i]);
  const auto [slowest, fastest] = std::minmax_element(shares.begin(), shares.end());
  EXPECT_GT(*slowest, 0U);
  // The fastest may have half as much again as the slowest: 150 bytes against 100.
  EXPECT_LE(*fastest, *slowest * 3 / 2) << "slowest " << *slowest << ", fastest " << *fastest;
}

}  // namespace zv::test
