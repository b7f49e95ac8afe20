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
                const std::stop_token& stop, std::atomic<size_t>* done, TContentKeeper* keeper) {
  std::vector<TSizedPath> files;
  files.reserve(pending.size());
  for (const TPending& p : pending) files.push_back({p.Job->Path, p.Job->Stamp.Size});
  const std::vector<TContentDigest> results =
      DigestLargestFirst(files, ThreadCount(requestedThreads, pending), stop, done, keeper);
  for (size_t i = 0; i < pending.size(); ++i) {
    const TContentDigest& result = results[i];
    TPending& p = pending[i];
    p.Job->Digest = result.Digest;
    // Bytes stand for the file under the stamp the scan saw, so only bytes read
    // under that very stamp are kept.
    if (result.Stamp == p.Job->Stamp) p.Job->Content = result.Content;
    p.Trusted = result.Stamp && !result.Digest.empty() &&
                TDigestCache::Trustworthy(p.Job->Stamp, *result.Stamp, result.Began);
  }
}

}  // namespace

void DigestFiles(std::span<TDigestJob> jobs, TDigestCache* cache, unsigned threads,
                 const std::stop_token& stop, std::atomic<size_t>* done, TContentKeeper* keeper) {
  const uint64_t build = cache ? cache->BeginBuild() : 0;
  std::vector<TPending> pending;
  for (TDigestJob& job : jobs) {
    TKeptBytes content;
    if (auto known =
            cache ? cache->Find(job.Stamp, build, keeper ? &content : nullptr) : std::nullopt) {
      job.Digest = *std::move(known);
      if (content && keeper && keeper->Reserve(content->size())) job.Content = std::move(content);
      if (done) done->fetch_add(1);
    } else {
      pending.push_back(TPending{&job});
    }
  }
  if (!pending.empty()) RunWorkers(pending, threads, stop, done, keeper);
  if (!cache || stop.stop_requested()) return;
  for (const TPending& p : pending) {
    if (p.Trusted) cache->Store(p.Job->Stamp, p.Job->Digest, build, p.Job->Content);
  }
  cache->EndBuild(build);
}

}  // namespace zv
