// Load generator for the update protocol, against a server on the loopback.
//
//   zv_bench_protocol_load fixture DIR [--shape network|downloads|soak|storm] [--megabytes M]
//       makes a release folder (LoadFixture.h lists the shapes); network, the default:
//       big-1GiB.bin, small-4KiB.bin and list/dNN/fNNNN.txt (20 x 1000 small files);
//       storm: M MB (64) in seven files, one of them three quarters of it
//   zv_bench_protocol_load load --port P [--connections C] [--threads T] [--seconds S]
//                               [--requests N] (--file NAME [--expect PATH] [--compare] | --list)
//       closed loop: each connection sends one request, reads the whole reply, and
//       sends the next, until S seconds are over or it has sent N requests
//   zv_bench_protocol_load idle --port P --connections C (--file NAME --expect PATH
//                               [--compare] | --list) --ready-file PATH --go-file PATH
//                               [--spread-sources] [--first-name-bytes N]
//       opens C connections and leaves them idle (with --first-name-bytes, after
//       each asked once for a file named by N bytes), writes the ready file, waits for
//       the go file, then sends one request on every connection; the connects go
//       in batches of --open-batch (8) with --open-pause-us (2000) between batches,
//       with --spread-sources each from an address of its own in 127.1.0.0/16
//   zv_bench_protocol_load burst --port P [--connections 1000] [--deadline-s 90]
//       starts every connect at once, unpaced; each client asks for the list once;
//       prints connect-to-first-byte percentiles and the listen-queue overflows
//       (ConnectBurst.h)
//   zv_bench_protocol_load soak --port P --big NAME [--seconds 180] [--stalled 200] ...
//       many checked clients for minutes, some aborting mid-reply, some never
//       reading (Soak.h, SoakConnection.h, bench/soak.sh)
//   zv_bench_protocol_load storm --port P [--clients 1000] [--deadline-s 600] [--md5-files 1]
//       a new release that every client fetches at once: the list, then each file in
//       turn; prints the finish times and the rate over the run (Storm.h, bench/storm.sh)
//   zv_bench_protocol_load pull --port P --file NAME --groups GROUPS [--seconds 10]
//       groups of clients that pull one file, once or again and again, from addresses
//       of their own; prints each second's bytes per group (Pull.h, bench/storm.sh)
//
// Prints `key value` lines. Every reply is checked: its code, its length (the size of
// the --expect file, or the same length every time for the list) and, with
// --compare, its bytes; the soak checks every body against the list's MD5 digests.
// Times are taken with steady_clock; MB is 10^6 bytes.
//
// This file holds the dispatch on the mode and the closed-loop mode; the fixture,
// the options, the request, the client, the statistics, the idle, burst, soak and
// storm and pull modes each have files of their own beside it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BenchErrno.h"
#include "ConnectBurst.h"
#include "IdleConnections.h"
#include "LoadClient.h"
#include "LoadFixture.h"
#include "LoadOptions.h"
#include "LoadRequest.h"
#include "LoadStatistics.h"
#include "Pull.h"
#include "Soak.h"
#include "Storm.h"
#include "platform/Process.h"

namespace zv::bench {
namespace {

constexpr uint64_t kDefaultRequestsPerConnection = 10'000'000;
constexpr uint64_t kMegabyte = 1'000'000;

int RunFixture(const std::filesystem::path& root, std::span<char*> rest) {
  const TArguments options(rest, {"shape", "megabytes"}, {});
  const std::string shape = options.Has("shape") ? options.Text("shape") : "network";
  if (shape == "storm") return MakeStormFixture(root, options.Number("megabytes", 64) * kMegabyte);
  return MakeFixture(root, FixtureShapeNamed(shape));
}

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
  std::cerr << "usage: zv_bench_protocol_load fixture DIR [--shape network|downloads|soak|storm]\n"
               "           [--megabytes M]\n"
               "       zv_bench_protocol_load load --port P [--connections C] [--threads T]\n"
               "           [--seconds S] [--requests N] (--file NAME [--expect PATH] "
               "[--compare] | --list)\n"
               "       zv_bench_protocol_load idle --port P --connections C\n"
               "           (--file NAME --expect PATH [--compare] | --list)\n"
               "           --ready-file PATH --go-file PATH [--open-batch N] [--open-pause-us U]\n"
               "           [--spread-sources] [--first-name-bytes N]\n"
               "       zv_bench_protocol_load burst --port P [--connections N] [--deadline-s S]\n"
               "       zv_bench_protocol_load soak --port P --big NAME [--connections N]\n"
               "           [--seconds S] [--threads T] [--abort-percent A] [--abort-within-kib K]\n"
               "           [--stalled N] [--stalled-after-s S] [--warmup-s S] [--pipeline N]\n"
               "           [--think-ms MS] [--max-file-kib K]\n"
               "       zv_bench_protocol_load storm --port P [--clients N] [--deadline-s S]\n"
               "           [--md5-files F]\n"
               "       zv_bench_protocol_load pull --port P --file NAME --groups GROUPS\n"
               "           [--seconds S]\n";
  return 2;
}

int Dispatch(std::string_view mode, std::span<char*> rest) {
  if (mode == "fixture" && !rest.empty()) return RunFixture(rest[0], rest.subspan(1));
  if (mode == "burst") return RunBurst(TArguments(rest, {"port", "connections", "deadline-s"}, {}));
  if (mode == "soak") {
    return RunSoak(TArguments(
        rest,
        {"port", "big", "connections", "seconds", "threads", "abort-percent", "abort-within-kib",
         "stalled", "stalled-after-s", "warmup-s", "pipeline", "think-ms", "max-file-kib"},
        {}));
  }
  if (mode == "storm") {
    return RunStorm(TArguments(rest, {"port", "clients", "deadline-s", "md5-files"}, {}));
  }
  if (mode == "pull") return RunPull(TArguments(rest, {"port", "file", "groups", "seconds"}, {}));
  if (mode == "load") {
    return RunLoad(TArguments(
        rest, {"port", "connections", "threads", "seconds", "requests", "file", "expect"},
        {"compare", "list"}));
  }
  if (mode == "idle") {
    return RunIdle(TArguments(rest,
                              {"port", "connections", "threads", "file", "expect", "ready-file",
                               "go-file", "open-batch", "open-pause-us", "first-name-bytes"},
                              {"compare", "list", "spread-sources"}));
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
