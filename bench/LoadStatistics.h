#pragma once

// What a run of the load generator counts, and the `key value` lines it prints.
// Each worker thread fills a TStats of its own; the main thread adds them up and
// prints them after joining the workers, so nothing here is shared or locked.

#include <cstdint>
#include <limits>
#include <vector>

namespace zv::bench {

struct TStats {
  uint64_t Answered = 0;  // replies with the expected code, length and bytes
  uint64_t WrongCode = 0;
  uint64_t WrongLength = 0;
  uint64_t WrongBytes = 0;
  uint64_t ExtraBytes = 0;  // bytes after a whole reply, when none was asked for
  uint64_t ClosedByServer = 0;
  uint64_t SocketErrors = 0;
  uint64_t Unfinished = 0;  // requests still unanswered at the hard stop
  uint64_t BodyBytes = 0;
  uint64_t MinBody = std::numeric_limits<uint64_t>::max();
  uint64_t MaxBody = 0;
  std::vector<int64_t> LatencyNs;

  uint64_t Errors() const;
  void Add(const TStats& other);
};

struct TRunResult {
  TStats Stats;
  double Seconds = 0;
};

// The value at `fraction` (0.5 the median, 1 the maximum) of ascending values; 0 for none.
int64_t PercentileOf(const std::vector<int64_t>& sorted, double fraction);

// Prints the counts, rates and latency percentiles; sorts the latencies for that.
void PrintResult(TRunResult& result);

}  // namespace zv::bench
