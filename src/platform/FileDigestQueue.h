#pragma once

// Digests of many files, shared out to several worker threads and hashed on
// each in the lanes of its core's vector unit (see Md5Lanes.h).
//
// Files are taken in the order given, each by exactly one worker: a caller that
// puts the largest first has them started first. A worker keeps as many files
// open as its path has lanes and reads each in pieces of at most `piece` bytes,
// so it holds at most lanes x piece bytes of content (2 MiB on the widest path).
// A file that a worker would hash alone (no other file open and none left to
// take) goes to OpenSSL's single-stream MD5, which is no slower for one chain.
//
// Any number of threads call Work at once; Results are read after every Work has
// returned. Result i is written only by the worker that took file i; the shared
// position is atomic; no lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/MD5.h"
#include "platform/Md5Lanes.h"

namespace zv {

class TFileDigestQueue {
 public:
  static constexpr size_t kDefaultPiece = size_t{64} * 1024;

  // `paths` stay valid until the last Work returns. `done` (may be null) counts
  // the files as their digests complete.
  explicit TFileDigestQueue(std::vector<const std::string*> paths,
                            std::atomic<size_t>* done = nullptr, size_t piece = kDefaultPiece);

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
  void Finish(size_t index, TContentDigest result);

  const std::vector<const std::string*> Paths;
  std::atomic<size_t>* const Done;
  const size_t Piece;
  std::atomic<size_t> Next{0};
  std::vector<TContentDigest> Digests;  // [i] written only by the worker that took i
};

// Digests `paths` (in the order given, which should put the largest first) on
// `threads` workers, the calling thread one of them; 0 means one per processor.
// The result of each path is at its index. An error that stops a worker leaves
// the files it held with the empty digest, like any file that cannot be read.
std::vector<TContentDigest> DigestFilesTogether(std::vector<const std::string*> paths,
                                                unsigned threads, const std::stop_token& stop = {},
                                                std::atomic<size_t>* done = nullptr);

}  // namespace zv
