#include "catalog/FileDigests.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/MD5.h"

namespace zv {
namespace {

// Below this much work a thread costs more to start than it saves.
constexpr int64_t kBytesWorthAThread = int64_t{4} * 1024 * 1024;

struct TPending {
  TDigestJob* Job;
  bool Trusted = false;  // out: the digest may go into the cache
};

void DigestOne(TPending& pending, const std::stop_token& stop) {
  const auto started = std::chrono::system_clock::now();
  try {
    TContentDigest result = DigestFileContent(*pending.Job->Path, stop);
    pending.Job->Digest = std::move(result.Digest);
    pending.Trusted = result.Stamp && !pending.Job->Digest.empty() &&
                      TDigestCache::Trustworthy(pending.Job->Stamp, *result.Stamp, started);
  } catch (const std::exception&) {
    // A file whose digest raises is listed all the same, with the empty digest.
    pending.Job->Digest.clear();
  }
}

unsigned ThreadCount(unsigned requested, std::span<const TPending> pending) {
  const unsigned available =
      requested ? requested : std::max(1u, std::thread::hardware_concurrency());
  const int64_t bytes =
      std::accumulate(pending.begin(), pending.end(), int64_t{0},
                      [](int64_t sum, const TPending& p) { return sum + p.Job->Stamp.Size; });
  const auto worthwhile = static_cast<unsigned>(std::max<int64_t>(1, bytes / kBytesWorthAThread));
  return std::min({available, worthwhile, static_cast<unsigned>(pending.size())});
}

void RunWorkers(std::vector<TPending>& pending, unsigned requestedThreads,
                const std::stop_token& stop, std::atomic<size_t>* done) {
  std::stable_sort(pending.begin(), pending.end(), [](const TPending& a, const TPending& b) {
    return a.Job->Stamp.Size > b.Job->Stamp.Size;
  });
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < pending.size() && !stop.stop_requested(); i = next++) {
      DigestOne(pending[i], stop);
      if (done) done->fetch_add(1);
    }
  };
  const unsigned threads = ThreadCount(requestedThreads, pending);
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
}

}  // namespace

void DigestFiles(std::span<TDigestJob> jobs, TDigestCache* cache, unsigned threads,
                 const std::stop_token& stop, std::atomic<size_t>* done) {
  const uint64_t build = cache ? cache->BeginBuild() : 0;
  std::vector<TPending> pending;
  for (TDigestJob& job : jobs) {
    if (auto known = cache ? cache->Find(job.Stamp, build) : std::nullopt) {
      job.Digest = *std::move(known);
      if (done) done->fetch_add(1);
    } else {
      pending.push_back(TPending{&job});
    }
  }
  if (!pending.empty()) RunWorkers(pending, threads, stop, done);
  if (!cache || stop.stop_requested()) return;
  for (const TPending& p : pending) {
    if (p.Trusted) cache->Store(p.Job->Stamp, p.Job->Digest, build);
  }
  cache->EndBuild(build);
}

}  // namespace zv
