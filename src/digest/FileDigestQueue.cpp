#include "digest/FileDigestQueue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <thread>

#include "platform/Process.h"

namespace zv {
namespace {

// Below this a file is never too large to share a batch: its lane ends soon.
constexpr int64_t kLargeFile = int64_t{16} * 1024 * 1024;
// Large files share lanes only while each worker has this many left to run
// beside them: fewer, and the last of them would run in a half-empty batch at a
// lane's speed, which is half a single stream's (measured: 2 and 8 do worse).
constexpr size_t kLargeFilesPerWorker = 4;

}  // namespace

// One worker's lanes and the file each holds open. Lives on the worker's thread.
class TFileDigestQueue::TLaneWorker {
 public:
  TLaneWorker(TFileDigestQueue& queue, TMd5Path path)
      : Queue(queue), Lanes(path), Files(Lanes.Width()) {}

  void Run(const std::stop_token& stop) {
    do {
      for (size_t lane = 0; lane < Lanes.Width(); ++lane) {
        if (stop.stop_requested()) return;
        Feed(lane, stop);
      }
    } while (Lanes.Advance());
  }

 private:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  struct TLaneFile {
    size_t Index = kNone;  // in the queue; kNone while the lane is free
    TFileDescriptor File;
    int64_t Remaining = 0;  // bytes of the size at opening not read yet
    TContentDigest Result;
    bool Keep = false;                  // whether the keeper wants the file's bytes
    std::string KeptBytes;              // all of them, once its one piece held them whole
    std::unique_ptr<uint8_t[]> Buffer;  // one piece, kept from file to file
  };

  // Gives a hungry lane bytes: the next piece of its file, or the start of the
  // next file once its own is finished or failed. A lane stays hungry only when
  // the queue has nothing left for it.
  void Feed(size_t lane, const std::stop_token& stop) {
    TLaneFile& file = Files[lane];
    while (Lanes.Hungry(lane)) {
      if (file.Index == kNone) {
        if (!StartNext(lane, stop)) return;
      } else if (Lanes.Finished(lane)) {
        file.Result.Digest = Md5Hex(Lanes.Digest(lane));
        Keep(file);
        Release(file, std::move(file.Result));
      } else if (!ReadPiece(lane)) {
        Release(file, TContentDigest{.Began = file.Result.Began});
      }
    }
  }

  // Opens the next file that can be read into `lane`; false when none is left.
  bool StartNext(size_t lane, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const size_t index = Queue.Take();
      if (index >= Queue.Paths.size()) return false;
      const auto began = std::chrono::system_clock::now();
      std::optional<TOpenedContent> content = OpenContent(*Queue.Paths[index]);
      if (!content) {
        Queue.Finish(index, TContentDigest{.Began = began});
        continue;
      }
      const int64_t size = content->Stat.st_size;
      if ((Queue.NoneLeft() && OthersIdle(lane)) ||
          (Queue.TooLargeToShare(index, size) && !HoldsLargeFile())) {
        Queue.Finish(index, DigestOpenedContent(*content, began, stop, Queue.Options.Keeper));
        continue;
      }
      TLaneFile& file = Files[lane];
      file.Index = index;
      file.Remaining = content->Stat.st_size;
      file.Result = TContentDigest{.Stamp = StampOf(content->Stat), .Began = began};
      file.Keep = Queue.Options.Keeper && Queue.Options.Keeper->Wants(*file.Result.Stamp, began);
      file.KeptBytes.clear();
      file.File = std::move(content->File);
      Lanes.Begin(lane);
      if (file.Remaining <= 0) Lanes.Give(lane, {}, true);
      return true;
    }
    return false;
  }

  bool HoldsLargeFile() const {
    return std::any_of(Files.begin(), Files.end(), [](const TLaneFile& file) {
      return file.Index != kNone && file.Remaining >= kLargeFile;
    });
  }

  bool OthersIdle(size_t lane) const {
    for (size_t other = 0; other < Files.size(); ++other) {
      if (other != lane && Files[other].Index != kNone) return false;
    }
    return true;
  }

  // Reads the next piece of the lane's file and gives it to the lane; false when
  // the read fails or the file ends before the size it had when opened.
  bool ReadPiece(size_t lane) {
    TLaneFile& file = Files[lane];
    const size_t piece = Queue.Options.Piece;
    if (!file.Buffer) file.Buffer = std::make_unique_for_overwrite<uint8_t[]>(piece);
    ssize_t got = 0;
    do {
      got = read(file.File.Get(), file.Buffer.get(), piece);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    file.Remaining -= got;
    TakeWhole(file, static_cast<size_t>(got));
    Lanes.Give(lane, std::span(file.Buffer.get(), static_cast<size_t>(got)), file.Remaining <= 0);
    return true;
  }

  // Copies the bytes of a wanted file that its first piece held whole: exactly
  // the size its stamp tells of, no more (it did not grow).
  void TakeWhole(TLaneFile& file, size_t got) {
    if (file.Keep && file.Remaining == 0 && got == static_cast<size_t>(file.Result.Stamp->Size)) {
      file.KeptBytes.assign(reinterpret_cast<const char*>(file.Buffer.get()), got);
    }
  }

  // Keeps the bytes taken of a finished file, while it is still open, so that
  // the keeper sees whether it was written during the read.
  void Keep(TLaneFile& file) {
    if (file.KeptBytes.empty()) return;
    file.Result.Content = Queue.Options.Keeper->Keep(file.File.Get(), *file.Result.Stamp,
                                                     file.Result.Digest, std::move(file.KeptBytes));
    file.KeptBytes.clear();
  }

  void Release(TLaneFile& file, TContentDigest result) {
    Queue.Finish(file.Index, std::move(result));
    file.Index = kNone;
    file.File = TFileDescriptor();
  }

  TFileDigestQueue& Queue;
  TMd5Lanes Lanes;
  std::vector<TLaneFile> Files;
};

TFileDigestQueue::TFileDigestQueue(std::vector<const std::string*> paths,
                                   TDigestQueueOptions options)
    : Paths(std::move(paths)), Options(std::move(options)), Digests(Paths.size()) {}

void TFileDigestQueue::Work(const std::stop_token& stop, TMd5Path path) {
  if (path != TMd5Path::Single) {
    TLaneWorker(*this, path).Run(stop);
    return;
  }
  for (size_t index = Take(); index < Paths.size() && !stop.stop_requested(); index = Take()) {
    Finish(index, DigestFileContent(*Paths[index], stop, Options.Keeper));
  }
}

void TFileDigestQueue::Finish(size_t index, TContentDigest result) {
  Digests[index] = std::move(result);
  if (Options.Done) Options.Done->fetch_add(1);
}

bool TFileDigestQueue::TooLargeToShare(size_t index, int64_t size) const {
  if (size < kLargeFile || Options.Sizes.size() != Paths.size()) return false;
  const size_t last = index + kLargeFilesPerWorker * std::max(1u, Options.Workers) - 1;
  return last >= Paths.size() || Options.Sizes[last] < std::max(kLargeFile, size / 2);
}

std::vector<TContentDigest> DigestFilesTogether(std::vector<const std::string*> paths,
                                                std::vector<int64_t> sizes, unsigned threads,
                                                const std::stop_token& stop,
                                                std::atomic<size_t>* done,
                                                const TContentKeeper* keeper) {
  threads = static_cast<unsigned>(
      std::min<size_t>(WorkerThreads(threads), std::max<size_t>(1, paths.size())));
  TFileDigestQueue queue(
      std::move(paths),
      {.Sizes = std::move(sizes), .Workers = threads, .Done = done, .Keeper = keeper});
  const TMd5Path path = ChosenMd5Path();
  auto work = [&] {
    try {
      queue.Work(stop, path);
    } catch (const std::exception&) {
      // The files this worker held keep the empty digest, as files that cannot be
      // read do; the other workers go on.
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
  }
  return queue.TakeResults();
}

std::vector<TContentDigest> DigestLargestFirst(std::span<const TSizedPath> files, unsigned threads,
                                               const std::stop_token& stop,
                                               std::atomic<size_t>* done,
                                               const TContentKeeper* keeper) {
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].Size > files[b].Size; });
  std::vector<const std::string*> paths;
  std::vector<int64_t> sizes;
  paths.reserve(order.size());
  sizes.reserve(order.size());
  for (const size_t i : order) {
    paths.push_back(files[i].Path);
    sizes.push_back(files[i].Size);
  }
  std::vector<TContentDigest> sorted =
      DigestFilesTogether(std::move(paths), std::move(sizes), threads, stop, done, keeper);
  std::vector<TContentDigest> results(files.size());
  for (size_t k = 0; k < order.size(); ++k) results[order[k]] = std::move(sorted[k]);
  return results;
}

}  // namespace zv
