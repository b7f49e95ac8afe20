#pragma once

// Digests of many files, shared out to several worker threads and hashed on
// each in the lanes of its core's vector unit (see Md5Lanes.h).
//
// Files are taken in the order given, each by exactly one worker: a caller that
// puts the largest first has them started first. A worker keeps as many files
// open as its path has lanes and reads each in pieces of at most `piece` bytes,
// so it holds at most lanes x piece bytes of content (2 MiB on the widest path).
//
// One chain in a lane advances at about half the speed of OpenSSL's single-stream
// MD5 (the lanes share one instruction stream), so a file goes to OpenSSL when
// lanes cannot pay: when the worker would hash it alone (no other file open and
// none left to take), or when it is too large to share a batch: a large file
// without enough large files of like size after it to keep every worker's lanes
// full to the end, while the worker holds no large file.
//
// Any number of threads call Work at once; Results are read after every Work has
// returned. Result i is written only by the worker that took file i; the shared
// position is atomic; no lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "digest/MD5.h"
#include "digest/Md5Lanes.h"

namespace zv {

// Bytes per read of a file: the pieces of all lanes fit in a core's L2 cache,
// where the vector unit finds them (measured faster than 128 and 256 KiB).
inline constexpr size_t kDigestPiece = size_t{64} * 1024;

struct TDigestQueueOptions {
  // The size of each file as the caller saw it, to tell files too large to share
  // a batch; empty when unknown.
  std::vector<int64_t> Sizes;
  unsigned Workers = 1;                 // threads that will call Work
  std::atomic<size_t>* Done = nullptr;  // counts the files as their digests complete
  size_t Piece = kDigestPiece;
  // Keeps the bytes of the small files it wants in their results; null: none kept.
  // A lane keeps only a file read whole in one piece.
  const TContentKeeper* Keeper = nullptr;
};

class TFileDigestQueue {
 public:
  static constexpr size_t kDefaultPiece = kDigestPiece;

  // `paths` stay valid until the last Work returns.
  explicit TFileDigestQueue(std::vector<const std::string*> paths,
                            TDigestQueueOptions options = {});

  // Digests files taken from the queue on `path` until none is left or `stop` is
  // requested; the files not finished by then keep the empty digest. Each file
  // follows DigestFileContent's rules: only a regular file is read, and one that
  // shrinks while it is read gets the empty digest.
  void Work(const std::stop_token& stop, TMd5Path path = ChosenMd5Path());

  const std::vector<TContentDigest>& Results() const { return Digests; }
  std::vector<TContentDigest> TakeResults() { return std::move(Digests); }

 private:
  class TLaneWorker;

  // The index of the next file to digest, or Paths.size() when none is left.
  size_t Take() { return Next.fetch_add(1); }
  bool NoneLeft() const { return Next.load() >= Paths.size(); }
  // Whether file `index` of `size` bytes is too large to share a batch: too few
  // large files of at least half its size follow it (sizes sorted largest first)
  // to fill every worker's lanes until they all end.
  bool TooLargeToShare(size_t index, int64_t size) const;
  void Finish(size_t index, TContentDigest result);

  const std::vector<const std::string*> Paths;
  const TDigestQueueOptions Options;
  std::atomic<size_t> Next{0};
  std::vector<TContentDigest> Digests;  // [i] written only by the worker that took i
};

// Digests `paths` (in the order given, which should put the largest first) on
// `threads` workers, the calling thread one of them; 0 means one per processor.
// The result of each path is at its index. An error that stops a worker leaves
// the files it held with the empty digest, like any file that cannot be read.
// `sizes` as in TDigestQueueOptions.
std::vector<TContentDigest> DigestFilesTogether(std::vector<const std::string*> paths,
                                                std::vector<int64_t> sizes, unsigned threads,
                                                const std::stop_token& stop = {},
                                                std::atomic<size_t>* done = nullptr,
                                                const TContentKeeper* keeper = nullptr);

// One file to digest, and its size, which decides when it is started.
struct TSizedPath {
  const std::string* Path = nullptr;
  int64_t Size = 0;
};

// Digests `files` together, the largest started first (so that one big file is
// never left to run alone at the end); the result of each is at its index in
// `files`. `threads` as in DigestFilesTogether.
std::vector<TContentDigest> DigestLargestFirst(std::span<const TSizedPath> files, unsigned threads,
                                               const std::stop_token& stop = {},
                                               std::atomic<size_t>* done = nullptr,
                                               const TContentKeeper* keeper = nullptr);

}  // namespace zv
