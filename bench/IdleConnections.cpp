#include "IdleConnections.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "BenchErrno.h"
#include "LoadClient.h"
#include "LoadFixture.h"
#include "LoadRequest.h"
#include "LoadStatistics.h"
#include "NonBlockingConnect.h"
#include "ReplyHeaderBytes.h"
#include "platform/Process.h"
#include "protocol/UpdateProtocol.h"

namespace zv::bench {
namespace {

constexpr std::chrono::seconds kIdleOpenLimit{180};
constexpr std::chrono::seconds kIdleGoWaitLimit{180};
constexpr std::chrono::milliseconds kSlowConnect{500};
constexpr int kMaxFailedConnectsInARow = 20;

struct TOpenReport {
  std::vector<TFileDescriptor> Sockets;
  uint64_t Failed = 0;
  uint64_t Slow = 0;
  Clock::duration Longest{};
  Clock::duration Total{};
  std::string LastError;
};

struct TOpenPace {
  size_t Batch = 8;
  std::chrono::microseconds Pause{2000};
  bool SpreadSources = false;  // each connection from an address of its own (SpreadSource)
};

// Opens one connection after another in small batches with a pause between them.
// A server that listens with a short accept queue (older zvud: 15) overflows when a
// client connects faster than it accepts, and each overflow costs the connect a SYN
// retransmission (1 s and more). The pause lets the accepts keep up; --open-pause-us 0
// shows the unpaced behaviour. Gives up after a run of failures (out of ports or
// descriptors) or the time limit.
TOpenReport OpenIdleConnections(uint16_t port, size_t count, const TOpenPace& pace) {
  TOpenReport report;
  report.Sockets.reserve(count);
  const auto start = Clock::now();
  int failedInARow = 0;
  size_t attempts = 0;
  while (report.Sockets.size() < count && failedInARow < kMaxFailedConnectsInARow &&
         Clock::now() - start < kIdleOpenLimit) {
    const auto before = Clock::now();
    const uint32_t source = pace.SpreadSources ? SpreadSource(attempts) : INADDR_ANY;
    ++attempts;
    try {
      report.Sockets.push_back(ConnectForLoad(port, source));
      failedInARow = 0;
    } catch (const std::system_error& error) {
      ++report.Failed;
      ++failedInARow;
      report.LastError = error.what();
    }
    const auto took = Clock::now() - before;
    report.Longest = std::max(report.Longest, took);
    if (took >= kSlowConnect) ++report.Slow;
    if (pace.Batch > 0 && report.Sockets.size() % pace.Batch == 0) {
      std::this_thread::sleep_for(pace.Pause);
    }
  }
  report.Total = Clock::now() - start;
  return report;
}

void PrintOpenReport(const TOpenReport& open) {
  using Ms = std::chrono::duration<double, std::milli>;
  std::printf("opened %zu\n", open.Sockets.size());
  std::printf("open_failed %llu\n", static_cast<unsigned long long>(open.Failed));
  if (!open.LastError.empty()) std::printf("open_last_error %s\n", open.LastError.c_str());
  std::printf("open_s %.3f\n", std::chrono::duration<double>(open.Total).count());
  std::printf("connect_max_ms %.1f\n", Ms(open.Longest).count());
  std::printf("connect_slow %llu\n", static_cast<unsigned long long>(open.Slow));
  std::fflush(stdout);
}

// Waits up to 10 s for `events` on `fd`.
bool WaitReady(int fd, short events) {
  pollfd target{.fd = fd, .events = events, .revents = 0};
  return poll(&target, 1, 10'000) == 1;
}

bool SendWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if ((sent < 0 && errno != EAGAIN && errno != EINTR) || !WaitReady(fd, POLLOUT)) {
      return false;
    }
  }
  return true;
}

// Reads one whole reply of any code and drops it.
bool ReadWholeReply(int fd) {
  TReplyHeaderBytes header;
  std::optional<uint64_t> left;
  std::array<char, 65536> buffer;
  while (!left || *left > 0) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (got < 0) {
      if (!WaitReady(fd, POLLIN)) return false;
      continue;
    }
    std::string_view data(buffer.data(), static_cast<size_t>(got));
    if (!left) {
      data = header.Take(data);
      if (!header.Whole()) continue;
      const std::optional<zv::TReplyHeader> parsed = header.Parsed();
      if (!parsed) return false;
      left = parsed->Length;
    }
    *left -= std::min<uint64_t>(*left, data.size());
  }
  return true;
}

// Each connection asks for a file whose name is `bytes` of "<" (no release
// holds one) and reads the refusal, one after another, so that the status page
// has a long last request to show for each. Returns how many were answered.
size_t AskLongNameOnEach(const std::vector<TFileDescriptor>& sockets, size_t bytes) {
  const std::string frame = zv::FileRequestFrame(std::string(bytes, '<'));
  size_t answered = 0;
  for (const TFileDescriptor& socket : sockets) {
    if (SendWhole(socket.Get(), frame) && ReadWholeReply(socket.Get())) ++answered;
  }
  return answered;
}

// True when the go file appeared before the time limit.
bool WaitForFile(const std::string& path) {
  const auto start = Clock::now();
  while (Clock::now() - start < kIdleGoWaitLimit) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int RunIdle(const TArguments& arguments) {
  if (RaiseOpenFileLimit() < 0) ThrowErrno("setrlimit");
  TRequestSetup setup;
  SetUpRequest(arguments, setup);
  const auto port = static_cast<uint16_t>(arguments.Number("port"));
  const size_t wanted = arguments.Number("connections");

  const TOpenPace pace{arguments.Number("open-batch", 8),
                       std::chrono::microseconds(arguments.Number("open-pause-us", 2000)),
                       arguments.Has("spread-sources")};
  TOpenReport open = OpenIdleConnections(port, wanted, pace);
  PrintOpenReport(open);
  bool longNamesAnswered = true;
  if (arguments.Has("first-name-bytes")) {
    const size_t answered = AskLongNameOnEach(open.Sockets, arguments.Number("first-name-bytes"));
    std::printf("long_names_answered %zu\n", answered);
    std::fflush(stdout);
    longNamesAnswered = answered == open.Sockets.size();
  }

  WriteTextFile(arguments.Text("ready-file"), std::to_string(open.Sockets.size()) + "\n");
  std::printf("go_seen %d\n", WaitForFile(arguments.Text("go-file")) ? 1 : 0);

  const auto start = Clock::now();
  setup.Plan.RequestsPerConnection = 1;
  setup.Plan.Deadline = start + kDefaultGrace;
  setup.Plan.HardStop = setup.Plan.Deadline;
  const size_t opened = open.Sockets.size();
  TRunResult result =
      RunClosedLoop(std::move(open.Sockets), arguments.Number("threads", 1), setup.Plan);
  PrintResult(result);
  const bool whole = result.Stats.Errors() == 0 && result.Stats.Answered == opened;
  return whole && opened == wanted && longNamesAnswered ? 0 : 3;
}

}  // namespace zv::bench
