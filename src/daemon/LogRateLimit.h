#pragma once

// Lets a log line about a recurring event through at most once per period, so
// that a flood of the event (a port scan, say) cannot flood the log; the line
// that goes through says how many events it stands for.
//
// Threads: any; `Lock` guards the count and the time of the last line.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace zv {

class TLogRateLimit {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TLogRateLimit(TClock::duration period) : Period(period) {}

  // Records one event at `now`. When a line is due, the number of events it
  // stands for (this one and those held back since the last line); 0 otherwise.
  // The first event is always due.
  size_t Count(TClock::time_point now);

 private:
  const TClock::duration Period;
  std::mutex Lock;
  std::optional<TClock::time_point> LastLine;  // guarded by Lock
  size_t HeldBack = 0;                         // guarded by Lock
};

}  // namespace zv
