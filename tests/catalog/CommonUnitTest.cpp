#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "ReleaseFixture.h"
#include "catalog/CommonUnit.h"
#include "digest/MD5.h"
#include "digest/Md5Lanes.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using test::ListText;
using test::Readable;
using test::TTempFolder;

constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

void SetMode(const std::string& path, fs::perms perms) { fs::permissions(path, perms); }

// The classic example release: a plain folder, a file nobody may read, a link to a
// folder, a read-only file and a hidden file.
TEST(ScanReleaseFolder, ExampleReleaseGivesItsListByteForByte) {
  TTempFolder tmp;
  tmp.Write("app/empty.log", "");
  tmp.Write("app/readme.txt", "abc");
  SetMode(tmp.Write("busy.dat", std::string(4096, 'b')), fs::perms::owner_write);
  fs::create_directory_symlink("app", tmp / "Cache");
  SetMode(tmp.Write("notes.txt", "message digest"), fs::perms::owner_read | fs::perms::others_read);
  tmp.Write(".tag.dat", "a");

  const std::string root = tmp.Path().string();
  EXPECT_EQ(Readable(test::RunUnprivileged([&] { return ListText(root); })),
            "1,2.0.0.5\n"
            ".tag.dat|1|0cc175b9c0f1b6a831c399e269772661|34\n"
            "app\\empty.log|0|d41d8cd98f00b204e9800998ecf8427e|32\n"
            "app\\readme.txt|3|900150983cd24fb0d6963f7d28e17f72|32\n"
            "busy.dat|4096||32\n"
            "Cache|0||1040\n"
            "notes.txt|14|f96b697d7cb7938d525a2f31aaf161d0|33\n");
}

TEST(ScanReleaseFolder, FolderWithoutFilesGivesTheHeaderAlone) {
  TTempFolder tmp;
  tmp.MakeFolder("empty/deeper");
  const std::string roots[] = {tmp / "empty", tmp / "missing", tmp.Write("plain-file", "x")};
  for (const std::string& root : roots) {
    EXPECT_EQ(ListText(root, {}, 0, "0.0.0.0"), "0,0.0.0.0\r\n") << root;
  }
}

TEST(ScanReleaseFolder, EveryKindOfEntry) {
  TTempFolder tmp;
  tmp.Write("a/b/c.txt", "abc");
  tmp.Write("zero.bin", "");
  tmp.Write(".git/config", "never listed");
  fs::create_directory_symlink(".", tmp / "loop");
  fs::create_symlink("a/b/c.txt", tmp / "link.txt");
  fs::create_symlink("nowhere", tmp / "dangling");
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0644), 0);
  tmp.Write("程序/说明.txt", "a");
  const std::string expected =
      "1,2.0.0.5\n"
      ".git|0||18\n"
      "a\\b\\c.txt|3|900150983cd24fb0d6963f7d28e17f72|32\n"
      "dangling|0||1056\n"
      "link.txt|3|900150983cd24fb0d6963f7d28e17f72|1056\n"
      "loop|0||1040\n"
      "pipe|0||36\n"
      "zero.bin|0|" +
      std::string(kEmptyMd5) +
      "|32\n"
      "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt|1|0cc175b9c0f1b6a831c399e269772661|32\n";
  EXPECT_EQ(Readable(ListText(tmp.Path().string())), expected);
}

TEST(ScanReleaseFolder, NamesNoClientCanUseAreLeftOutAndReported) {
  TTempFolder tmp;
  tmp.Write("ok.txt", "");
  const char* unnameable[] = {"a|b", "back\\slash", "line\nbreak", "smile😀", "bad\xFF"};
  for (const char* name : unnameable) tmp.Write(name, "");
  tmp.Write("folder|bar/inside.txt", "");
  TScanReport report;
  EXPECT_EQ(ListText(tmp.Path().string(), {.Report = &report}),
            "1,2.0.0.5\r\nok.txt|0|" + std::string(kEmptyMd5) + "|32\r\n");
  EXPECT_EQ(report.Files, 1u);
  EXPECT_THAT(report.SkippedNames,
              testing::UnorderedElementsAre("a|b", "back\\slash", "line\nbreak", "smile😀",
                                            "bad\xFF", "folder|bar"));
}

TEST(ScanReleaseFolder, UnreadableFileAndFolderAreResultsNotErrors) {
  TTempFolder tmp;
  tmp.Write("closed/inside.txt", "x");
  SetMode(tmp / "closed", fs::perms::none);
  SetMode(tmp.Write("secret.txt", "x"), fs::perms::owner_write);
  tmp.Write("open.txt", "a");
  const std::string root = tmp.Path().string();
  EXPECT_EQ(Readable(test::RunUnprivileged([&] { return ListText(root); })),
            "1,2.0.0.5\n"
            "open.txt|1|0cc175b9c0f1b6a831c399e269772661|32\n"
            "secret.txt|1||32\n");
}

TEST(ScanReleaseFolder, RootEndingInSlashGivesTheSamePaths) {
  TTempFolder tmp;
  tmp.Write("a/b.txt", "abc");
  const std::string root = tmp.Path().string();
  EXPECT_EQ(ListText(root + "/"), ListText(root));
  EXPECT_THAT(ListText(root + "/"), testing::HasSubstr("\r\na\\b.txt|3|"));
}

TEST(ScanReleaseFolder, ListingOrderFoldsAsciiCase) {
  TTempFolder tmp;
  for (const char* name : {"_x", "b", "Cache", "[y", "busy.dat", "B", "app", "a"}) {
    tmp.Write(name, "");
  }
  std::vector<std::string> lines;
  ScanReleaseFolder(tmp.Path().string(), tmp.Path().string(), lines);
  std::vector<std::string> names;
  for (const std::string& line : lines) names.push_back(line.substr(0, line.find('|')));
  EXPECT_THAT(names, testing::ElementsAre("a", "app", "B", "b", "busy.dat", "Cache", "[y", "_x"));
}

// A release large enough that several threads share the digests.
std::string MakeMixedRelease(const TTempFolder& tmp) {
  for (int i = 0; i < 3; ++i) {
    tmp.Write("big/file" + std::to_string(i), std::string(3 * 1024 * 1024 + i, char('a' + i)));
  }
  for (int i = 0; i < 60; ++i) {
    tmp.Write("small/" + std::to_string(i % 7) + "/f" + std::to_string(i),
              std::string(static_cast<size_t>(i * 37), char(i)));
  }
  return tmp.Path().string();
}

void FillWithTrueDigests(TDigestCache& cache, const std::string& root) {
  const uint64_t build = cache.BeginBuild();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    cache.Store(StampOf(st), MD5File(entry.path().string()), build);
  }
  cache.EndBuild(build);
}

TEST(ScanReleaseFolder, SameBytesWhateverTheThreadsAndTheCache) {
  TTempFolder tmp;
  const std::string root = MakeMixedRelease(tmp);
  TScanReport report;
  const std::string oneThread = ListText(root, {.Threads = 1, .Report = &report});
  EXPECT_EQ(report.Files, 63u);
  EXPECT_EQ(report.Bytes, 3 * 3 * 1024 * 1024 + 3 + 37 * (59 * 60 / 2));
  EXPECT_EQ(ListText(root, {.Threads = 4}), oneThread);
  EXPECT_EQ(ListText(root, {.Threads = 0}), oneThread);
  TDigestCache cache;
  FillWithTrueDigests(cache, root);
  TScanProgress progress;
  EXPECT_EQ(ListText(root, {.Cache = &cache, .Threads = 2, .Progress = &progress}), oneThread);
  EXPECT_EQ(cache.Size(), 63u);
  EXPECT_EQ(progress.Found, 63u);
  EXPECT_EQ(progress.Done, 63u);
}

// The digests come from the lanes of whatever path the processor offers; the list
// must be the same bytes on each, as OpenSSL alone gives them.
TEST(ScanReleaseFolder, SameBytesOnEveryDigestPath) {
  TTempFolder tmp;
  const std::string root = MakeMixedRelease(tmp);
  for (int i = 0; i < 40; ++i) {  // more files than any path has lanes
    tmp.Write("many/m" + std::to_string(i), std::string(static_cast<size_t>(i * 4099), char(i)));
  }
  ForceMd5Path(TMd5Path::Single);
  const std::string single = ListText(root, {.Threads = 1});
  for (const TMd5Path path : {TMd5Path::Avx2, TMd5Path::Avx512}) {
    if (!Md5PathRuns(path)) {
      std::cout << "[  SKIPPED ] this processor cannot run the " << Md5PathName(path) << " path\n";
      continue;
    }
    ForceMd5Path(path);
    EXPECT_EQ(ListText(root, {.Threads = 1}), single) << Md5PathName(path);
    EXPECT_EQ(ListText(root, {.Threads = 2}), single) << Md5PathName(path);
  }
  ForceMd5Path(std::nullopt);
}

// A digest comes from the cache, unread, while the file keeps its stamp; bytes
// are never made up from it: only a read keeps them.
TEST(ScanReleaseFolder, CachedDigestServesUntilTheFileChanges) {
  TTempFolder tmp;
  const std::string path = tmp.Write("data.bin", "first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  TDigestCache cache;
  cache.Store(StampOf(st), "cached-digest", cache.BeginBuild());

  TKeptFiles kept;
  EXPECT_THAT(ListText(tmp.Path().string(), {.Cache = &cache, .Kept = &kept}),
              testing::HasSubstr("data.bin|5|cached-digest|32"));
  EXPECT_TRUE(kept.empty());
  tmp.Write("data.bin", "second");
  EXPECT_THAT(ListText(tmp.Path().string(), {.Cache = &cache, .Kept = &kept}),
              testing::HasSubstr("data.bin|6|" + MD5Text("second") + "|32"));
  // Written a moment ago, so not yet trusted: the cache holds nothing for it,
  // and no bytes of it are kept.
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_TRUE(kept.empty());
}

// The bytes live in the cache's entry of the file's stamp, counted by its budget;
// the list only names them. A later build finds the same bytes unread; once the
// file changes, the entry and its bytes go, and the budget has them back.
TEST(ScanReleaseFolder, KeptBytesLiveWithTheCacheEntryOfTheirStamp) {
  TTempFolder tmp;
  tmp.Write("release/data.bin", "first");
  tmp.WaitUntilSettled();
  TKeptBudget budget;
  TDigestCache cache(budget);
  TKeptFiles first;
  ListText(tmp / "release", {.Cache = &cache, .Kept = &first});
  TKeptBytes bytes = first["data.bin"].lock();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->Bytes, "first");
  EXPECT_EQ(bytes->Digest(), MD5Text("first"));
  EXPECT_EQ(budget.Used(), 5u);
  TKeptFiles second;
  ListText(tmp / "release", {.Cache = &cache, .Kept = &second});
  EXPECT_EQ(second["data.bin"].lock(), bytes);
  EXPECT_EQ(budget.Used(), 5u);

  bytes.reset();
  tmp.Write("release/data.bin", "changed");
  TKeptFiles third;
  ListText(tmp / "release", {.Cache = &cache, .Kept = &third});
  EXPECT_TRUE(third.empty());
  EXPECT_TRUE(first["data.bin"].expired());
  EXPECT_EQ(budget.Used(), 0u);
}

// A scan that keeps bytes keeps those of every small file exactly as digested,
// under the stamp the file had, on each digest path; nothing larger than the
// limit, and no empty file.
TEST(ScanReleaseFolder, KeepsTheBytesOfSmallFilesAsDigested) {
  TTempFolder tmp;
  std::string limit(kKeptFileLimit, 'x');
  limit.front() = 'L';
  tmp.Write("release/a.txt", "hello");
  tmp.Write("release/sub/limit.bin", limit);
  tmp.Write("release/sub/over.bin", limit + "!");
  tmp.Write("release/empty.txt", "");
  tmp.WaitUntilSettled();
  const std::string root = tmp / "release";
  const auto stampOf = [&](const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(stat((tmp / ("release/" + relative)).c_str(), &st), 0);
    return StampOf(st);
  };
  for (const TMd5Path path : {TMd5Path::Single, TMd5Path::Avx2, TMd5Path::Avx512}) {
    if (!Md5PathRuns(path)) continue;
    ForceMd5Path(path);
    for (const unsigned threads : {1u, 2u}) {
      TDigestCache cache;
      TKeptFiles kept;
      ListText(root, {.Cache = &cache, .Threads = threads, .Kept = &kept});
      const std::string where = std::string(Md5PathName(path)) + ", " + std::to_string(threads);
      ASSERT_EQ(kept.size(), 2u) << where;
      const TKeptBytes small = kept["a.txt"].lock();
      const TKeptBytes large = kept["sub\\limit.bin"].lock();
      ASSERT_TRUE(small && large) << where;
      EXPECT_EQ(small->Bytes, "hello") << where;
      EXPECT_EQ(large->Bytes, limit) << where;
      EXPECT_EQ(small->Stamp, stampOf("a.txt")) << where;
      EXPECT_EQ(large->Stamp, stampOf("sub/limit.bin")) << where;
    }
  }
  ForceMd5Path(std::nullopt);
}

// A file served from memory saves the same work whatever its size, so when the
// small files outgrow the budget the smallest are kept: here the ten tiny ones,
// and none of the files of the limit's size, which would fill it alone.
TEST(ScanReleaseFolder, KeepsTheSmallestFilesWhenTheyOutgrowTheBudget) {
  TTempFolder tmp;
  const std::string large(kKeptFileLimit, 'x');
  constexpr size_t kLargeFiles = 8;
  for (size_t i = 0; i <= kLargeFiles; ++i) {
    tmp.Write("release/large/" + std::to_string(i), large);
  }
  for (int i = 0; i < 10; ++i) tmp.Write("release/tiny/" + std::to_string(i), "tiny");
  tmp.WaitUntilSettled();
  TKeptBudget budget(kLargeFiles * kKeptFileLimit);
  TDigestCache cache(budget);
  TKeptFiles kept;
  ListText(tmp / "release", {.Cache = &cache, .Kept = &kept});
  EXPECT_EQ(kept.size(), 10u);
  for (const auto& [name, file] : kept) EXPECT_EQ(file.lock()->Bytes, "tiny") << name;
  EXPECT_EQ(budget.Used(), 40u);
}

// Without a cache there is nowhere for the bytes to live: none are kept.
TEST(ScanReleaseFolder, KeepsNothingWithoutACache) {
  TTempFolder tmp;
  tmp.Write("release/a.txt", "hello");
  tmp.WaitUntilSettled();
  TKeptFiles kept;
  ListText(tmp / "release", {.Kept = &kept});
  EXPECT_TRUE(kept.empty());
}

TEST(ScanReleaseFolder, StopRequestedAbandonsTheScan) {
  TTempFolder tmp;
  const std::string root = MakeMixedRelease(tmp);
  std::stop_source stop;
  stop.request_stop();
  std::vector<std::string> lines;
  EXPECT_THROW(ScanReleaseFolder(root, root, lines, {.Stop = stop.get_token()}), TScanAbandoned);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zv
