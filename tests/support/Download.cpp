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
  if (send(Sock, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(Sock);
    throw std::system_error(errno, std::generic_category(), "send");
  }
  Reader = std::jthread([this](const std::stop_token& stop) { Read(stop); });
}

TDownload::~TDownload() {
  Reader.request_stop();
  Reader.join();
  close(Sock);
}

bool TDownload::Arrived() const {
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
  for (size_t i = from; i < std::min(downloads.size(), from + count); ++i) {
    views.push_back(downloads[i].get());
  }
  return views;
}

std::vector<std::vector<uint64_t>> BytesPerSecond(const std::vector<const TDownload*>& downloads,
                                                  int seconds) {
  const auto take = [&] {
    std::vector<uint64_t> totals;
    for (const TDownload* download : downloads) totals.push_back(download->Received());
    return totals;
  };
  std::vector<std::vector<uint64_t>> perSecond;
  auto at = std::chrono::steady_clock::now();
  auto takenAt = at;
  std::vector<uint64_t> before = take();
  for (int second = 0; second < seconds; ++second) {
    at += std::chrono::seconds(1);
    std::this_thread::sleep_until(at);
    std::vector<uint64_t> now = take();
    const auto nowTaken = std::chrono::steady_clock::now();
    const double length = std::chrono::duration<double>(nowTaken - takenAt).count();
    std::vector<uint64_t> got(now.size());
    for (size_t i = 0; i < now.size(); ++i) {
      got[i] = static_cast<uint64_t>(static_cast<double>(now[i] - before[i]) / length);
    }
    perSecond.push_back(std::move(got));
    before = std::move(now);
    takenAt = nowTaken;
  }
  return perSecond;
}

void ExpectEverySecondWithin(const std::vector<std::vector<uint64_t>>& perSecond, uint64_t rate,
                             uint64_t piece) {
  uint64_t got = 0;
  for (size_t second = 1; second < perSecond.size(); ++second) {
    got += std::accumulate(perSecond[second].begin(), perSecond[second].end(), uint64_t{0});
    EXPECT_GE(got, rate * second * 95 / 100) << "by the end of second " << second;
    EXPECT_LE(got, rate * second * 102 / 100 + piece) << "by the end of second " << second;
  }
}

void ExpectEvenShares(const std::vector<std::vector<uint64_t>>& perSecond) {
  std::vector<uint64_t> totals(perSecond.front().size());
  for (size_t second = 1; second < perSecond.size(); ++second) {
    for (size_t i = 0; i < totals.size(); ++i) totals[i] += perSecond[second][i];
  }
  const auto [slowest, fastest] = std::minmax_element(totals.begin(), totals.end());
  EXPECT_GT(*slowest, 0U);
  EXPECT_LE(*fastest, *slowest * 120 / 100) << "slowest " << *slowest << ", fastest " << *fastest;
}

}  // namespace zv::test
