/*
 * Merges the tallies of several workers and prints a run as lines of a name and a value. Add only
 * appends the latencies, so PrintResult has to sort them before it reads percentiles by position.
 */
#include "LoadStatistics.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace zv::bench {

// Takes the value at index fraction * size, rounded down and held to the last element. Of ten
// values, 0.50 picks index 5, 0.99 picks index 9, and 1.0 gives 10, which is cut to 9, the
// maximum.
int64_t PercentileOf(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()));
  return sorted[std::min(rank, sorted.size() - 1)];
}

namespace {

double PercentileUs(const std::vector<int64_t>& sortedNs, double fraction) {
  return static_cast<double>(PercentileOf(sortedNs, fraction)) / 1000.0;
}

}  // namespace

// A new kind of error has to be added here, in Add and in the table of PrintResult, or the total
// and the printed kinds no longer agree.
uint64_t TStats::Errors() const {
  return WrongCode + WrongLength + WrongBytes + ExtraBytes + ClosedByServer + SocketErrors +
         Unfinished;
}

void TStats::Add(const TStats& other) {
  Answered += other.Answered;
  WrongCode += other.WrongCode;
  WrongLength += other.WrongLength;
  WrongBytes += other.WrongBytes;
  ExtraBytes += other.ExtraBytes;
  ClosedByServer += other.ClosedByServer;
  SocketErrors += other.SocketErrors;
  Unfinished += other.Unfinished;
  BodyBytes += other.BodyBytes;
  MinBody = std::min(MinBody, other.MinBody);
  MaxBody = std::max(MaxBody, other.MaxBody);
  LatencyNs.insert(LatencyNs.end(), other.LatencyNs.begin(), other.LatencyNs.end());
}

void PrintResult(TRunResult& result) {
  TStats& stats = result.Stats;
  // Sorts the caller's own result, so the latencies lose the order in which they were gathered.
  std::sort(stats.LatencyNs.begin(), stats.LatencyNs.end());
  std::printf("answered %llu\n", static_cast<unsigned long long>(stats.Answered));
  std::printf("errors %llu\n", static_cast<unsigned long long>(stats.Errors()));
  const std::pair<const char*, uint64_t> errorKinds[] = {
      {"errors_wrong_code", stats.WrongCode},   {"errors_wrong_length", stats.WrongLength},
      {"errors_wrong_bytes", stats.WrongBytes}, {"errors_extra_bytes", stats.ExtraBytes},
      {"errors_closed", stats.ClosedByServer},  {"errors_socket", stats.SocketErrors},
      {"errors_unfinished", stats.Unfinished}};
  for (const auto& [name, count] : errorKinds) {
    std::printf("%s %llu\n", name, static_cast<unsigned long long>(count));
  }
  std::printf("elapsed_s %.4f\n", result.Seconds);
  std::printf("requests_per_s %.1f\n", static_cast<double>(stats.Answered) / result.Seconds);
  // Megabytes of 1,000,000 bytes, not MiB.
  std::printf("mb_per_s %.1f\n", static_cast<double>(stats.BodyBytes) / 1e6 / result.Seconds);
  std::printf("body_bytes %llu\n", static_cast<unsigned long long>(stats.BodyBytes));
  // Without an answered reply there is no smallest body, so 0 stands in for MinBody.
  std::printf("reply_body_min %llu\n",
              static_cast<unsigned long long>(stats.Answered ? stats.MinBody : 0));
  std::printf("reply_body_max %llu\n", static_cast<unsigned long long>(stats.MaxBody));
  std::printf("latency_p50_us %.1f\n", PercentileUs(stats.LatencyNs, 0.50));
  std::printf("latency_p99_us %.1f\n", PercentileUs(stats.LatencyNs, 0.99));
  std::printf("latency_max_us %.1f\n", PercentileUs(stats.LatencyNs, 1.0));
  // Output to a pipe or file is buffered in blocks; the flush hands the result over at once.
  std::fflush(stdout);
}

}  // namespace zv::bench
