// zvud's list follows the release path whatever an administrator does to it: a
// link as the release folder, a link flipped to the next release, a folder
// renamed over it, the folder removed and made again.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReleaseSwap : public testing::Test {
 protected:
  void StartOn(const std::string& release) {
    Zvud.emplace(std::vector<std::string>{ZVUD_PATH, "--config", "/nonexistent/UpgradeServer.ini",
                                          "--release-dir", release, "--port", "0"});
    Port = test::NextPublishedPort(*Zvud, 10s);
    ASSERT_NE(Port, 0) << Zvud->Output();
  }

  bool ListHas(const std::string& text) {
    return test::TTestClient(Port).Ask(test::ListRequest()).Body.find(text) != std::string::npos;
  }

  // The list shows `text` within 2.5 s of the last write.
  void ExpectListed(const std::string& text) {
    EXPECT_TRUE(test::WaitFor([&] { return ListHas(text); }, 2500ms)) << text << Zvud->Output();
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
  std::this_thread::sleep_for(3s);  // a later change, well after the flip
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
  std::this_thread::sleep_for(3s);
  Tmp.Write("release/later.txt", "later");
  ExpectListed("later.txt|5|");

  fs::remove_all(Tmp / "release");
  EXPECT_TRUE(test::WaitFor([&] { return !ListHas(".txt|"); }, 2500ms)) << Zvud->Output();
  Tmp.Write("release/again.txt", "again");
  ExpectListed("again.txt|5|");
}

}  // namespace
}  // namespace zv
