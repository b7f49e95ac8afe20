#include "IdleConnections.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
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
#include "platform/Process.h"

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
  return result.Stats.Errors() == 0 && result.Stats.Answered == opened && opened == wanted ? 0 : 3;
}

}  // namespace zv::bench
