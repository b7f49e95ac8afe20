#include "catalog/FileDigests.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <vector>

#include "digest/FileDigestQueue.h"
#include "platform/Process.h"

namespace zv {
namespace {

// Below this much work a thread costs more to start than it saves.
constexpr int64_t kBytesWorthAThread = int64_t{4} * 1024 * 1024;

struct TPending {
  TDigestJob* Job;
  bool Trusted = false;  // out: the digest may go into the cache
};

unsigned ThreadCount(unsigned requested, std::span<const TPending> pending) {
  const unsigned available = WorkerThreads(requested);
  const int64_t bytes =
      std::accumulate(pending.begin(), pending.end(), int64_t{0},
                      [](int64_t sum, const TPending& p) { return sum + p.Job->Stamp.Size; });
  const auto worthwhile = static_cast<unsigned>(std::max<int64_t>(1, bytes / kBytesWorthAThread));
  return std::min({available, worthwhile, static_cast<unsigned>(pending.size())});
}

// Every worker hashes a batch of files at once (see TFileDigestQueue) and takes
// the next file, largest first, whenever one of its files is done.
void RunWorkers(std::vector<TPending>& pending, unsigned requestedThreads,
                const std::stop_token& stop, std::atomic<size_t>* done,
                const TContentKeeper* keeper) {
  std::vector<TSizedPath> files;
  files.reserve(pending.size());
  for (const TPending& p : pending) files.push_back({p.Job->Path, p.Job->Stamp.Size});
  const std::vector<TContentDigest> results =
      DigestLargestFirst(files, ThreadCount(requestedThreads, pending), stop, done, keeper);
  for (size_t i = 0; i < pending.size(); ++i) {
    const TContentDigest& result = results[i];
    TPending& p = pending[i];
    p.Job->Digest = result.Digest;
    p.Trusted = result.Stamp && !result.Digest.empty() &&
                TDigestCache::Trustworthy(p.Job->Stamp, *result.Stamp, result.Began);
    // Bytes stand for the file under the stamp the scan saw, by the same rule as
    // the digest: untrusted ones go back to the budget here.
    if (p.Trusted) p.Job->Content = result.Content;
    p.Job->Trusted = p.Trusted;
  }
}

}  // namespace

void DigestFiles(std::span<TDigestJob> jobs, TDigestCache* cache, unsigned threads,
                 const std::stop_token& stop, std::atomic<size_t>* done,
                 const TContentKeeper* keeper) {
  if (!cache) keeper = nullptr;  // kept bytes live in the cache's entries
  const uint64_t build = cache ? cache->BeginBuild() : 0;
  std::vector<TPending> pending;
  for (TDigestJob& job : jobs) {
    if (auto known =
            cache ? cache->Find(job.Stamp, build, keeper ? &job.Content : nullptr) : std::nullopt) {
      job.Digest = *std::move(known);
      job.Trusted = true;
      if (done) done->fetch_add(1);
    } else {
      pending.push_back(TPending{&job});
    }
  }
  if (keeper) cache->LetGoOfUnseen(build);
  if (!pending.empty()) RunWorkers(pending, threads, stop, done, keeper);
  if (!cache || stop.stop_requested()) return;
  for (const TPending& p : pending) {
    if (p.Trusted) cache->Store(p.Job->Stamp, p.Job->Digest, build, p.Job->Content);
  }
  cache->EndBuild(build);
}

}  // namespace zv
