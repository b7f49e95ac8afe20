// The cost of deciding which release a client gets, per list request: a rollout
// with canary prefixes and a schedule of three steps, asked for a stream of
// different addresses; the rule alone, and the service's whole choice of a list
// (the settings' lock, the clock, the rule, the list's pointer).
//
//   zv_bench_rollout_rule [Google Benchmark options]

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <utility>
#include <vector>

#include "rollout/RolloutRule.h"
#include "service/Rollout.h"

namespace {

using namespace zv;
using namespace std::chrono;

TRolloutSettings BenchRollout() {
  return {.CandidatePath = "/srv/next",
          .CandidateVersion = "2.1.0.0",
          .Share = ParseSharePercent("1"),
          .First = ParseAddressPrefixes("172.16.0.0/12, 192.168.7.0/24, fd00:1::/32"),
          .Schedule = ParseRolloutSchedule("2026-12-14T09:00+08:00 5, 2026-12-15T09:00+08:00 25, "
                                           "2026-12-16T09:00+08:00 100")};
}

// 4,096 IPv4 clients of 10.0.0.0/8, none of them a canary: each decision takes
// the whole path (prefixes, hash, schedule).
std::vector<TAddressBytes> BenchClients() {
  std::vector<TAddressBytes> clients;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t host = i * 2'654'435'761U;
    clients.push_back(MappedAddress({10, static_cast<uint8_t>(host >> 16),
                                     static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)}));
  }
  return clients;
}

void GetsCandidatePerCall(benchmark::State& state) {
  const TRolloutSettings rollout = BenchRollout();
  const std::vector<TAddressBytes> clients = BenchClients();
  const sys_seconds now = sys_days(2026y / December / 15) + 12h;
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetsCandidate(rollout, clients[next], now));
    next = (next + 1) % clients.size();
  }
}
BENCHMARK(GetsCandidatePerCall);

void ListForPerCall(benchmark::State& state) {
  TServiceActivity activity;
  const TReleaseList::TBuiltHandler onBuilt;
  const TReleaseList::TFailedHandler onFailed;
  const TRollout::TStepHandler onStep;
  TReleaseList current(activity, onBuilt, onFailed);
  TRollout rollout(current, activity, onBuilt, onFailed, onStep, std::chrono::milliseconds(1600),
                   MakeFolderMonitor);
  TCandidatePlan plan;
  plan.Step = TCandidatePlan::TStep::Put;
  plan.Rollout = BenchRollout();
  plan.ListSettings = {plan.Rollout.CandidateVersion, plan.Rollout.CandidatePath, 0};
  plan.List.Text = "0,2.1.0.0\r\n";
  // A list stands for its folder only when a build had one: any folder will do.
  plan.List.Folder = TFileDescriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  rollout.Install(std::move(plan));
  const std::vector<TAddressBytes> clients = BenchClients();
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rollout.ListFor(clients[next], RolloutClock()));
    next = (next + 1) % clients.size();
  }
}
BENCHMARK(ListForPerCall);

void BucketPerCall(benchmark::State& state) {
  const std::vector<TAddressBytes> clients = BenchClients();
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RolloutBucket(clients[next], "2.1.0.0"));
    next = (next + 1) % clients.size();
  }
}
BENCHMARK(BucketPerCall);

}  // namespace

BENCHMARK_MAIN();
