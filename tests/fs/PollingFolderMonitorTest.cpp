#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "fs/PollingFolderMonitor.h"
#include "support/TempFolder.h"
#include "support/Wait.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every kind of change a poll must see, and that nothing changes nothing.
TEST(TreeSignature, ChangesWithEveryEntryAndOnlyThen) {
  test::TTempFolder tmp;
  const std::string root = tmp / "release";
  tmp.Write("release/app/a.txt", "same size");
  const struct {
    const char* What;
    std::function<void()> Change;
  } cases[] = {
      {"file added", [&] { tmp.Write("release/app/b.txt", "b"); }},
      {"file deleted", [&] { fs::remove(tmp / "release/app/b.txt"); }},
      {"rewritten, same size", [&] { tmp.Write("release/app/a.txt", "SAME SIZE"); }},
      {"renamed", [&] { fs::rename(tmp / "release/app/a.txt", tmp / "release/app/c.txt"); }},
      {"folder added", [&] { tmp.MakeFolder("release/new"); }},
      {"root removed", [&] { fs::remove_all(root); }},
      {"root made again", [&] { tmp.MakeFolder("release"); }},
  };
  for (const auto& c : cases) {
    const uint64_t before = TreeSignature(root);
    EXPECT_EQ(TreeSignature(root), before) << c.What;
    c.Change();
    EXPECT_NE(TreeSignature(root), before) << c.What;
  }
}

// The host's listing, counting its calls, that requests a stop during call StopAt.
class TStoppingSource final : public TMetadataSource {
 public:
  explicit TStoppingSource(int stopAt) : StopAt(stopAt) {}

  std::optional<TMetadataListing> List(const std::string& folder,
                                       std::stop_token stop) const override {
    if (++Calls == StopAt) Stop.request_stop();
    return THostMetadataSource().List(folder, stop);
  }

  const int StopAt;
  mutable std::atomic<int> Calls{0};
  mutable std::stop_source Stop;
};

// A walk gives up at once when stopped: no folder is listed after the stop, and
// it yields nothing rather than the signature of part of the tree.
TEST(TreeSignature, GivesUpAtOnceWhenStopped) {
  test::TTempFolder tmp;
  const std::string root = tmp / "release";
  for (const char* folder : {"a", "b", "c", "d"}) {
    tmp.Write(std::string("release/") + folder + "/x/file.txt", "x");
  }
  constexpr int kFolders = 9;  // the root, four folders and their four "x"

  TStoppingSource whole(0);
  EXPECT_EQ(TreeSignature(root, whole, whole.Stop.get_token()), TreeSignature(root));
  EXPECT_EQ(whole.Calls, kFolders);

  for (const int stopAt : {1, 2, 5}) {
    TStoppingSource source(stopAt);
    EXPECT_EQ(TreeSignature(root, source, source.Stop.get_token()), std::nullopt) << stopAt;
    EXPECT_EQ(source.Calls, stopAt) << stopAt;
  }

  // The host's listing itself stops between entries.
  std::stop_source stopped;
  stopped.request_stop();
  const auto listing = THostMetadataSource().List(root, stopped.get_token());
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->Entries.empty());
}

TEST(PollingFolderMonitor, ReportsAChangeWithinAPeriodAndNothingWhileQuiet) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "a");
  std::atomic<int> changes{0};
  auto monitor = MakePollingFolderMonitor(50ms);
  monitor->FolderName = tmp / "release";
  monitor->OnChange = [&] { ++changes; };
  monitor->SetActive(true);
  EXPECT_TRUE(monitor->Active());
  std::this_thread::sleep_for(300ms);  // several quiet periods
  EXPECT_EQ(changes, 0);
  tmp.Write("release/deep/b.txt", "b");
  EXPECT_TRUE(test::WaitFor([&] { return changes >= 1; }, 5s));
  monitor->SetActive(false);
  EXPECT_FALSE(monitor->Active());
}

TEST(PollingFolderMonitor, LocalFoldersAreNoNetworkFileSystem) {
  test::TTempFolder tmp;
  EXPECT_FALSE(IsOnNetworkFileSystem(tmp.Path().string()));
  EXPECT_FALSE(IsOnNetworkFileSystem(tmp / "missing"));
}

}  // namespace
}  // namespace zv
