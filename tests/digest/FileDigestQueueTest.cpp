#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "digest/FileDigestQueue.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

using test::TTempFolder;

// Each test runs once per path; a path this processor lacks is skipped visibly.
class FileDigestQueueTest : public testing::TestWithParam<TMd5Path> {
 protected:
  void SetUp() override {
    if (!Md5PathRuns(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the " << Md5PathName(GetParam()) << " path";
    }
  }

  // Writes one file of random content per size and returns the contents.
  std::vector<std::string> WriteFiles(const std::vector<size_t>& sizes) {
    std::mt19937_64 random(sizes.size());
    std::vector<std::string> contents;
    for (const size_t size : sizes) {
      std::string content(size, '\0');
      for (char& byte : content) byte = static_cast<char>(random());
      Paths.push_back(Tmp.Write("f" + std::to_string(contents.size()), content));
      Sizes.push_back(static_cast<int64_t>(size));
      contents.push_back(std::move(content));
    }
    return contents;
  }

  std::vector<const std::string*> PathPointers() const {
    std::vector<const std::string*> pointers;
    for (const std::string& path : Paths) pointers.push_back(&path);
    return pointers;
  }

  // Digests every file with `threads` workers reading pieces of `piece` bytes and
  // holds each against OpenSSL's digest of the content written.
  void ExpectOpenSslDigests(const std::vector<std::string>& contents, size_t piece,
                            unsigned threads = 1) {
    std::atomic<size_t> done{0};
    TFileDigestQueue queue(PathPointers(),
                           {.Sizes = Sizes, .Workers = threads, .Done = &done, .Piece = piece});
    {
      std::vector<std::jthread> workers;
      for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&] { queue.Work({}, GetParam()); });
      }
    }
    EXPECT_EQ(done.load(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
      const TContentDigest& result = queue.Results()[i];
      ASSERT_EQ(result.Digest, MD5Text(contents[i]))
          << contents[i].size() << " bytes in pieces of " << piece;
      ASSERT_TRUE(result.Stamp.has_value());
      EXPECT_EQ(result.Stamp->Size, static_cast<int64_t>(contents[i].size()));
    }
  }

  TTempFolder Tmp;
  std::vector<std::string> Paths;
  std::vector<int64_t> Sizes;
};

// A piece that is no whole number of blocks makes every read leave bytes over
// for the next; the default piece is checked at its own multiples.
TEST_P(FileDigestQueueTest, LengthsAroundEachMultipleOfTheReadPiece) {
  std::vector<size_t> sizes = {0, 1, 55, 56, 63, 64, 65};
  for (const size_t piece : {size_t{1000}, TFileDigestQueue::kDefaultPiece}) {
    for (size_t pieces = 1; pieces <= 3; ++pieces) {
      for (const size_t size : {pieces * piece - 1, pieces * piece, pieces * piece + 1}) {
        sizes.push_back(size);
      }
    }
  }
  const std::vector<std::string> contents = WriteFiles(sizes);
  ExpectOpenSslDigests(contents, 1000);
  ExpectOpenSslDigests(contents, TFileDigestQueue::kDefaultPiece);
}

// More files than lanes, small ones around large ones, on two workers: lanes end
// and are refilled while others are deep in their file; the first file is too
// large to share a batch and goes to OpenSSL beside them.
TEST_P(FileDigestQueueTest, ManyFilesOfWildlyDifferentSizesOnTwoWorkers) {
  std::vector<size_t> sizes = {(17 << 20) + 1, (3 << 20) + 5, 2 << 20};
  std::mt19937_64 random(15);
  for (int i = 0; i < 150; ++i)
    sizes.push_back(random() % 5 == 0 ? random() % 400'000 : random() % 3000);
  ExpectOpenSslDigests(WriteFiles(sizes), TFileDigestQueue::kDefaultPiece, 2);
}

TEST_P(FileDigestQueueTest, OneFileAlone) {
  ExpectOpenSslDigests(WriteFiles({(1 << 20) + 3}), TFileDigestQueue::kDefaultPiece);
}

// Whatever cannot be read sits among readable files and gets the empty digest
// without holding the others up; a FIFO is never opened for a read that waits.
TEST_P(FileDigestQueueTest, UnreadableEntriesGetTheEmptyDigestAmongGoodOnes) {
  const std::vector<std::string> contents = WriteFiles({10, 70'000, 0, 300});
  ASSERT_EQ(mkfifo((Tmp / "pipe").c_str(), 0644), 0);
  const std::vector<std::string> odd = {Tmp / "missing", Tmp.Path().string(), Tmp / "pipe",
                                        "/dev/zero"};
  std::vector<const std::string*> paths;
  for (size_t i = 0; i < 4; ++i) {
    paths.push_back(&odd[i]);
    paths.push_back(&Paths[i]);
  }
  TFileDigestQueue queue(paths);
  queue.Work({}, GetParam());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(queue.Results()[2 * i].Digest, "") << odd[i];
    EXPECT_EQ(queue.Results()[2 * i + 1].Digest, MD5Text(contents[i]));
  }
}

// A keeper keeps the bytes of each settled file up to its limit exactly as
// digested, under the stamp it was read with, and stops when its budget is
// spent: here one small file finds it one byte short. The budget counts the
// bytes while they are held, and has them back when they go.
TEST_P(FileDigestQueueTest, KeepsTheBytesOfSmallFilesWithinTheBudget) {
  constexpr size_t kLimit = TFileDigestQueue::kDefaultPiece;
  const std::vector<size_t> sizes = {3, 0, kLimit, kLimit + 1, 5000, 2 << 20, 700, 1};
  const std::vector<std::string> contents = WriteFiles(sizes);
  Tmp.WaitUntilSettled();
  const size_t smallBytes = 3 + kLimit + 5000 + 700 + 1;
  for (const size_t limit : {smallBytes, smallBytes - 1}) {
    TKeptBudget budget(limit);
    TContentKeeper keeper(budget, kLimit);
    TFileDigestQueue queue(PathPointers(), {.Sizes = Sizes, .Keeper = &keeper});
    queue.Work({}, GetParam());
    size_t keptFiles = 0;
    size_t keptBytes = 0;
    for (size_t i = 0; i < contents.size(); ++i) {
      const TContentDigest& result = queue.Results()[i];
      EXPECT_EQ(result.Digest, MD5Text(contents[i]));
      if (!result.Content) continue;
      EXPECT_EQ(result.Content->Bytes, contents[i]) << i;
      EXPECT_EQ(result.Content->Digest(), result.Digest) << i;
      EXPECT_EQ(result.Content->Stamp, result.Stamp) << i;
      EXPECT_TRUE(!contents[i].empty() && contents[i].size() <= kLimit) << i;
      ++keptFiles;
      keptBytes += result.Content->Bytes.size();
    }
    EXPECT_EQ(keptFiles, limit == smallBytes ? 5u : 4u) << limit;
    EXPECT_EQ(budget.Used(), keptBytes);
    EXPECT_LE(keptBytes, limit);
    queue.TakeResults();
    EXPECT_EQ(budget.Used(), 0u);
  }
}

// Files changed within the margin may yet be written again under the same stamp:
// their bytes are digested but never kept.
TEST_P(FileDigestQueueTest, KeepsNothingOfFilesChangedJustNow) {
  const std::vector<std::string> contents = WriteFiles({3, 5000, 700});
  TKeptBudget budget;
  TContentKeeper keeper(budget, TFileDigestQueue::kDefaultPiece);
  TFileDigestQueue queue(PathPointers(), {.Sizes = Sizes, .Keeper = &keeper});
  queue.Work({}, GetParam());
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(queue.Results()[i].Digest, MD5Text(contents[i]));
    EXPECT_EQ(queue.Results()[i].Content, nullptr) << i;
  }
  EXPECT_EQ(budget.Used(), 0u);
}

TEST_P(FileDigestQueueTest, StopRequestedLeavesTheDigestsEmpty) {
  WriteFiles({100, 200'000, 3});
  std::stop_source stop;
  stop.request_stop();
  TFileDigestQueue queue(PathPointers());
  queue.Work(stop.get_token(), GetParam());
  for (const TContentDigest& result : queue.Results()) EXPECT_EQ(result.Digest, "");
}

INSTANTIATE_TEST_SUITE_P(Paths, FileDigestQueueTest,
                         testing::Values(TMd5Path::Single, TMd5Path::Avx2, TMd5Path::Avx512),
                         [](const testing::TestParamInfo<TMd5Path>& path) {
                           return std::string(Md5PathName(path.param));
                         });

}  // namespace
}  // namespace zv
