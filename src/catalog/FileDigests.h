#pragma once

// Digests for a whole build, on several threads.
//
// Largest files are started first, so that one big file cannot be left to run
// alone at the end while the other threads idle. Each job is written by exactly
// one worker; the caller's thread waits for all workers before it returns.

#include <atomic>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "catalog/DigestCache.h"
#include "digest/KeptContent.h"
#include "fs/FileAttributes.h"

namespace zv {

struct TDigestJob {
  const std::string* Path;
  TFileStamp Stamp;    // as the scan saw the file; Stamp.Size orders the work
  std::string Digest;  // out: the digest text, empty when none could be made
  // out: the bytes digested, when the keeper kept them and the digest is trusted
  // (see TDigestCache): the cache entry of Stamp holds them from then on.
  TKeptBytes Content;
  // out: whether the digest was trusted (see TDigestCache), so later builds may reuse it.
  bool Trusted = false;
};

// `cache` may be null; with one, this is one build of the cache.
// `threads` 0 means one per processor. Once `stop` is requested the remaining
// digests stay empty and the cache is left as it was, but for kept bytes let go
// of to make room.
// `done` (may be null) counts the jobs as they complete. `keeper` (may be null,
// and is ignored without a cache) keeps the bytes of small files: those the
// cache gave first, then those read now.
void DigestFiles(std::span<TDigestJob> jobs, TDigestCache* cache, unsigned threads,
                 const std::stop_token& stop = {}, std::atomic<size_t>* done = nullptr,
                 const TContentKeeper* keeper = nullptr);

}  // namespace zv
