// zvud's list follows the release path whatever an administrator does to it: a
// link as the release folder, a link flipped to the next release, a folder
// renamed over it, the folder removed and made again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/ChildProcess.h"
#include "support/OpenFiles.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReleaseSwap : public testing::Test {
 protected:
  void StartOn(const std::string& release, const std::vector<std::string>& more = {}) {
    std::vector<std::string> options{"--release-dir", release, "--port", "0"};
    options.insert(options.end(), more.begin(), more.end());
    Zvud.emplace(test::ZvudArgv(options));
    Port = test::NextPublishedPort(*Zvud, 10s);
    ASSERT_NE(Port, 0) << Zvud->Output();
  }

  bool ListHas(const std::string& text) {
    return test::TTestClient(Port).Ask(test::ListRequest()).Body.find(text) != std::string::npos;
  }

  // Waits for the log line of the rebuild that a swap of the release brought,
  // so that a change made after it is one the watch of the new tree must see.
  void AwaitRebuildLogged() {
    EXPECT_TRUE(Zvud->NextLineWith("file list rebuilt", 10s)) << Zvud->Output();
  }

  // The list shows `text` within `within` of the last write.
  void ExpectListed(const std::string& text, std::chrono::milliseconds within = 2500ms) {
    EXPECT_TRUE(test::WaitFor([&] { return ListHas(text); }, within)) << text << Zvud->Output();
  }

  test::TTempFolder Tmp;
  std::optional<test::TChildProcess> Zvud;
  uint16_t Port = 0;
};

TEST_F(ReleaseSwap, ALinkAsTheReleaseAndALinkFlippedToTheNextRelease) {
  Tmp.Write("releases/v7/app.txt", "v7");
  Tmp.Write("releases/v8/app8.txt", "v8");
  fs::create_directory_symlink(Tmp / "releases/v7", Tmp / "release");
  StartOn(Tmp / "release");
  Tmp.Write("releases/v7/added.txt", "added");
  ExpectListed("added.txt|5|");

  fs::create_directory_symlink(Tmp / "releases/v8", Tmp / "release.next");
  fs::rename(Tmp / "release.next", Tmp / "release");
  ExpectListed("app8.txt|2|");
  AwaitRebuildLogged();
  Tmp.Write("releases/v8/later.txt", "later");
  ExpectListed("later.txt|5|");
}

TEST_F(ReleaseSwap, AFolderRenamedOverTheReleaseAndOneRemovedAndMadeAgain) {
  Tmp.Write("release/old.txt", "old");
  Tmp.Write("build/new.txt", "new");
  StartOn(Tmp / "release");
  fs::rename(Tmp / "release", Tmp / "release.old");
  fs::rename(Tmp / "build", Tmp / "release");
  ExpectListed("new.txt|3|");
  AwaitRebuildLogged();
  Tmp.Write("release/later.txt", "later");
  ExpectListed("later.txt|5|");

  // While the folder is missing, nothing is published: the clients keep the
  // last list, and the log says why.
  fs::remove_all(Tmp / "release");
  EXPECT_TRUE(Zvud->NextLineWith("is missing: clients keep the list published before", 10s))
      << Zvud->Output();
  EXPECT_TRUE(ListHas("later.txt|5|"));
  Tmp.Write("release/again.txt", "again");
  ExpectListed("again.txt|5|");
}

// A folder made again empty is an empty release: that is the operator's choice.
TEST_F(ReleaseSwap, AReleaseFolderMadeAgainEmptyIsAnEmptyRelease) {
  Tmp.Write("release/app.txt", "app");
  StartOn(Tmp / "release");
  fs::remove_all(Tmp / "release");
  ASSERT_TRUE(Zvud->NextLineWith("is missing", 10s)) << Zvud->Output();
  fs::create_directory(Tmp / "release");
  EXPECT_TRUE(Zvud->NextLineWith("file list rebuilt: 0 files", 10s)) << Zvud->Output();
  EXPECT_FALSE(ListHas("app.txt"));
}

// A connection that got v1's list keeps getting v1's bytes after the link flips
// to v2, until it asks for the list again; once v1 is gone, its files are "not
// found" to a connection that still holds v1's list.
TEST_F(ReleaseSwap, AConnectionKeepsTheReleaseOfTheListItHolds) {
  Tmp.Write("releases/v1/app.txt", "v1 app");
  Tmp.Write("releases/v2/app.txt", "v2 app!");
  fs::create_directory_symlink(Tmp / "releases/v1", Tmp / "release");
  StartOn(Tmp / "release");
  test::TTestClient first(Port);
  test::TTestClient second(Port);
  EXPECT_NE(first.Ask(test::ListRequest()).Body.find("app.txt|6|"), std::string::npos);
  second.Ask(test::ListRequest());

  fs::create_directory_symlink(Tmp / "releases/v2", Tmp / "release.next");
  fs::rename(Tmp / "release.next", Tmp / "release");
  ExpectListed("app.txt|7|");
  EXPECT_EQ(first.Ask(test::FileRequest("app.txt")), (test::TReply{1, "v1 app"}));
  EXPECT_NE(first.Ask(test::ListRequest()).Body.find("app.txt|7|"), std::string::npos);
  EXPECT_EQ(first.Ask(test::FileRequest("app.txt")), (test::TReply{1, "v2 app!"}));

  fs::remove_all(Tmp / "releases/v1");
  EXPECT_EQ(second.Ask(test::FileRequest("app.txt")).Code, 2);
  second.Ask(test::ListRequest());
  EXPECT_EQ(second.Ask(test::FileRequest("app.txt")), (test::TReply{1, "v2 app!"}));
}

// A file closed while a slow rebuild runs (it digests a large file) is in the
// list once things settle: the rebuild clears only the changes it has seen.
TEST_F(ReleaseSwap, AFileWrittenDuringASlowRebuildReachesTheList) {
  Tmp.Write("release/a.txt", "a");
  StartOn(Tmp / "release");
  const std::string large = Tmp.Write("large.bin", "");
  ASSERT_EQ(truncate(large.c_str(), int64_t{3} << 29), 0);  // sparse, 1.5 GiB: seconds to digest
  fs::rename(large, Tmp / "release/large.bin");
  ASSERT_TRUE(
      test::WaitFor([&] { return test::HoldsOpen(Zvud->Pid(), Tmp / "release/large.bin"); }, 10s));
  Tmp.Write("release/late.txt", "late");
  EXPECT_TRUE(test::WaitFor([&] { return ListHas("late.txt|4|"); }, 60s)) << Zvud->Output();
}

// Polling, as for a network share whose writes raise no events here: an add, a
// delete and a rewrite of the same size each reach the list within 5 s and a period.
TEST_F(ReleaseSwap, PollingSeesAddsDeletesAndSameSizeRewrites) {
  Tmp.Write("release/a.txt", "aaa");
  StartOn(Tmp / "release", {"--watch", "poll", "--poll-seconds", "1"});
  EXPECT_TRUE(Zvud->WaitForOutput("polled every 1 s", 5s)) << Zvud->Output();
  constexpr auto kWithin = 15s;  // generous: a sanitizer build digests and walks slowly
  Tmp.Write("release/sub/b.txt", "bb");
  ExpectListed("sub\\b.txt|2|", kWithin);
  std::filesystem::remove(Tmp / "release/sub/b.txt");
  EXPECT_TRUE(test::WaitFor([&] { return !ListHas("b.txt|"); }, kWithin)) << Zvud->Output();
  Tmp.Write("release/a.txt", "zzz");  // same size: only the times tell
  ExpectListed("a.txt|3|f3abb86bd34cf4d52698f14c0da1dc60|", kWithin);
}

}  // namespace
}  // namespace zv
