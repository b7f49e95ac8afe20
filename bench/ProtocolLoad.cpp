// Load generator for the update protocol, against a server on the loopback.
//
//   zv_bench_protocol_load fixture DIR
//       makes the release folder of the network benchmark: big-1GiB.bin,
//       small-4KiB.bin and list/dNN/fNNNN.txt (20 x 1000 files of a few hundred bytes)
//   zv_bench_protocol_load load --port P [--connections C] [--threads T] [--seconds S]
//                               [--requests N] (--file NAME [--expect PATH] [--compare] | --list)
//       closed loop: each connection sends one request, reads the whole reply, and
//       sends the next, until S seconds are over or it has sent N requests
//   zv_bench_protocol_load idle --port P --connections C --file NAME --expect PATH
//                               --ready-file PATH --go-file PATH [--compare]
//       opens C connections and leaves them idle, writes the ready file, waits for
//       the go file, then sends one request on every connection; the connects go
//       in batches of --open-batch (8) with --open-pause-us (2000) between batches
//
// Prints `key value` lines. Every reply is checked: its code, its length (the size of
// the --expect file, or the same length every time for the list) and, with
// --compare, its bytes. Times are taken with steady_clock; MB is 10^6 bytes.
//
// This file holds the dispatch on the mode and the closed-loop mode; the fixture,
// the options, the request, the client, the statistics and the idle mode each have
// a file of their own beside it.

#include <cstdint>
#include <exception>
#include <iostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "BenchErrno.h"
#include "IdleConnections.h"
#include "LoadClient.h"
#include "LoadFixture.h"
#include "LoadOptions.h"
#include "LoadRequest.h"
#include "LoadStatistics.h"
#include "platform/Process.h"

namespace zv::bench {
namespace {

constexpr uint64_t kDefaultRequestsPerConnection = 10'000'000;

int RunLoad(const TArguments& arguments) {
  if (RaiseOpenFileLimit() < 0) ThrowErrno("setrlimit");
  TRequestSetup setup;
  SetUpRequest(arguments, setup);
  const auto port = static_cast<uint16_t>(arguments.Number("port"));
  std::vector<TFileDescriptor> sockets = OpenConnections(port, arguments.Number("connections", 1));

  const auto start = Clock::now();
  setup.Plan.RequestsPerConnection = arguments.Number("requests", kDefaultRequestsPerConnection);
  setup.Plan.Deadline = start + std::chrono::seconds(arguments.Number("seconds", 10));
  setup.Plan.HardStop = setup.Plan.Deadline + kDefaultGrace;
  TRunResult result = RunClosedLoop(std::move(sockets), arguments.Number("threads", 1), setup.Plan);
  PrintResult(result);
  return result.Stats.Errors() == 0 ? 0 : 3;
}

int Usage() {
  std::cerr << "usage: zv_bench_protocol_load fixture DIR\n"
               "       zv_bench_protocol_load load --port P [--connections C] [--threads T]\n"
               "           [--seconds S] [--requests N] (--file NAME [--expect PATH] "
               "[--compare] | --list)\n"
               "       zv_bench_protocol_load idle --port P --connections C --file NAME\n"
               "           --expect PATH --ready-file PATH --go-file PATH [--compare]\n"
               "           [--open-batch N] [--open-pause-us U]\n";
  return 2;
}

int Dispatch(std::string_view mode, std::span<char*> rest) {
  if (mode == "fixture" && rest.size() == 1) return MakeFixture(rest[0]);
  if (mode == "load") {
    return RunLoad(TArguments(
        rest, {"port", "connections", "threads", "seconds", "requests", "file", "expect"},
        {"compare", "list"}));
  }
  if (mode == "idle") {
    return RunIdle(TArguments(rest,
                              {"port", "connections", "threads", "file", "expect", "ready-file",
                               "go-file", "open-batch", "open-pause-us"},
                              {"compare"}));
  }
  return Usage();
}

}  // namespace
}  // namespace zv::bench

int main(int argc, char** argv) {
  if (argc < 2) return zv::bench::Usage();
  const std::span<char*> rest(argv + 2, static_cast<size_t>(argc - 2));
  try {
    return zv::bench::Dispatch(argv[1], rest);
  } catch (const std::exception& error) {
    std::cerr << "zv_bench_protocol_load: " << error.what() << "\n";
    return 1;
  }
}
