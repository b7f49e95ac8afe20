#pragma once

// The closed-loop client of the load generator: connections spread over worker
// threads, each thread driving its share with an epoll set of its own, at most one
// request out per connection, every reply checked against one TPlan.
//
// Threads: RunClosedLoop is called on the main thread and joins the workers before
// it returns. The plan is shared read-only; each worker owns its connections and
// its statistics, which the main thread reads only after the join, so no lock.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LoadStatistics.h"
#include "fs/FileDescriptor.h"
#include "protocol/UpdateProtocol.h"

namespace zv::bench {

using Clock = std::chrono::steady_clock;

// How long replies may still come after the last request may start.
constexpr std::chrono::seconds kDefaultGrace{30};

// What every connection of a run asks and expects.
struct TPlan {
  std::string Frame;
  uint8_t ExpectedCode = zv::rspFileData;
  std::optional<uint64_t> ExpectedLength;
  std::optional<std::string_view> ExpectedBody;  // compared byte for byte when set
  uint64_t RequestsPerConnection = 1;
  Clock::time_point Deadline;  // no request starts after this
  Clock::time_point HardStop;  // replies still missing then are given up
};

// A connection to 127.0.0.1:port as the workers drive it, from `source` (host byte
// order; INADDR_ANY: the system's choice). Raises std::system_error.
TFileDescriptor ConnectForLoad(uint16_t port, uint32_t source = INADDR_ANY);
// `count` of them, one after another.
std::vector<TFileDescriptor> OpenConnections(uint16_t port, size_t count);

// Spreads the connections over the threads and runs them all to the end. Raises
// std::runtime_error when a worker failed as a whole (not for failed replies,
// which the statistics count).
TRunResult RunClosedLoop(std::vector<TFileDescriptor> sockets, size_t threadCount,
                         const TPlan& plan);

}  // namespace zv::bench
