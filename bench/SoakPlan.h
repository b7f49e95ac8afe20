#pragma once

// What the soak's clients ask for and what they check the replies against, all
// taken from the file list that the server publishes: the list itself (every list
// reply must have its digest), and for each file its request frame, its size and
// its MD5 digest. Built on the main thread before the workers start; they only
// read it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ListedFiles.h"
#include "LoadClient.h"
#include "LoadOptions.h"

namespace zv::bench {

using TSoakFile = TListedFile;

struct TSoakPlan {
  uint16_t Port = 0;
  std::string ListFrame;
  uint32_t ListSize = 0;
  std::string ListDigest;
  std::vector<TSoakFile> Probes;          // at most 4 KiB: the timed single requests
  std::vector<TSoakFile> Files;           // what the pipelined requests pick from
  TSoakFile Big;                          // what the aborting and the stalled clients ask for
  uint64_t AbortWithin = 0;               // an abort comes after 0 to this many body bytes
  size_t Pipeline = 4;                    // file requests sent together in a cycle
  std::chrono::milliseconds Think{2000};  // mean pause between cycles
  Clock::time_point Start;
  Clock::time_point WarmedUp;     // latencies from here on count as "before stalled readers"
  Clock::time_point StalledFrom;  // latencies from here on count as "with stalled readers"
  Clock::time_point Deadline;     // no cycle starts after this
  Clock::time_point HardStop;     // replies still missing then are errors
};

// Fetches the list over one connection and fills the plan from it and the options
// (--big NAME, --max-file-kib, --abort-within-kib, --pipeline, --think-ms; the
// times are the caller's). Raises when the list cannot be had or lacks a file the
// plan needs.
TSoakPlan MakeSoakPlan(const TArguments& arguments, uint16_t port);

}  // namespace zv::bench
