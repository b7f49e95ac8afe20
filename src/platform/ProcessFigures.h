#pragma once

// The running process as monitoring systems chart every server: when it
// started, the processor time it has used, its resident memory and its open
// descriptors against their limit. Read from /proc and the resource limits at
// each call; thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv {

struct TProcessFigures {
  double StartTime = 0;   // seconds since the epoch
  double CpuSeconds = 0;  // user and system time of every thread
  uint64_t ResidentBytes = 0;
  uint64_t OpenDescriptors = 0;
  uint64_t MaxDescriptors = 0;  // the soft limit
};

TProcessFigures ReadProcessFigures();

// The open descriptors counted by listing /proc/self/fd, as kernels before 6.2
// need; ReadProcessFigures lists only there.
uint64_t ListedDescriptors();

// The start time of a process in clock ticks after boot: field 22 of
// /proc/PID/stat, read after the name's closing parenthesis, since the name
// may hold blanks and parentheses. Nullopt when the text has no such field.
std::optional<uint64_t> StartTicksOfStat(std::string_view stat);

// The boot time, seconds since the epoch, from the "btime" line of /proc/stat.
std::optional<uint64_t> BootTimeOfStat(std::string_view stat);

}  // namespace zv
