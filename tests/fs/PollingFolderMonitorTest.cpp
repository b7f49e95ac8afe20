#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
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

// Rewrites `relative` until `reported` holds: a single write could fall before
// the monitor's first pass and become part of what it compares against.
template <class TCondition>
bool ChangeUntil(const test::TTempFolder& tmp, const std::string& relative, TCondition reported) {
  int round = 0;
  return test::WaitFor(
      [&] {
        tmp.Write(relative, std::to_string(++round));
        return reported();
      },
      10s);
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

// The host's listing, except that the call after Arm() blocks, as one on a hung
// network mount does, until Release().
class THangingSource final : public TMetadataSource {
 public:
  std::optional<TMetadataListing> List(const std::string& folder,
                                       std::stop_token stop) const override {
    if (Armed.exchange(false)) {
      InList = true;
      Gate.wait();
    }
    return THostMetadataSource().List(folder, stop);
  }

  void Arm() { Armed = true; }
  bool Hanging() const { return InList; }
  void Release() {
    if (!Released.exchange(true)) Opener.set_value();
  }

 private:
  mutable std::atomic<bool> Armed{false};
  mutable std::atomic<bool> InList{false};
  std::atomic<bool> Released{false};
  std::promise<void> Opener;
  std::shared_future<void> Gate = Opener.get_future().share();
};

// Stop and reload must never wait on a hung share: letting go of a monitor whose
// poll thread is stuck in a listing returns, OnChange is never called after, a
// later activation polls at once, and the stuck thread ends by itself once the
// listing returns, after the monitor is gone.
TEST(PollingFolderMonitor, LettingGoNeverWaitsForAHungListing) {
  const struct {
    const char* What;
    bool Destroy;
  } cases[] = {{"deactivated", false}, {"destroyed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "a");
    auto source = std::make_shared<THangingSource>();
    struct TReleaseAtEnd {
      THangingSource& Source;
      ~TReleaseAtEnd() { Source.Release(); }
    } releaseAtEnd{*source};

    std::atomic<int> changes{0};
    auto monitor = MakePollingFolderMonitor(20ms, source);
    monitor->FolderName = tmp / "release";
    monitor->OnChange = [&] { ++changes; };
    monitor->SetActive(true);
    ASSERT_TRUE(ChangeUntil(tmp, "release/b.txt", [&] { return changes >= 1; }));

    source->Arm();
    ASSERT_TRUE(test::WaitFor([&] { return source->Hanging(); }, 10s));
    tmp.Write("release/c.txt", "c");  // what the stuck pass would report
    auto letGo = std::async(std::launch::async, [&] {
      if (c.Destroy) {
        monitor.reset();
      } else {
        monitor->SetActive(false);
      }
    });
    if (letGo.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "letting go waited for the hung listing";
      source->Release();
    }
    letGo.get();
    const int changesAtLetGo = changes;

    if (!c.Destroy) {
      EXPECT_FALSE(monitor->Active());
      std::atomic<int> laterChanges{0};
      monitor->OnChange = [&] { ++laterChanges; };
      monitor->SetActive(true);
      EXPECT_TRUE(ChangeUntil(tmp, "release/d.txt", [&] { return laterChanges >= 1; }));
      monitor.reset();
    }

    source->Release();
    EXPECT_TRUE(test::WaitFor([&] { return source.use_count() == 1; }, 10s))
        << "the stuck poll thread did not end";
    EXPECT_EQ(changes, changesAtLetGo);
  }
}

// A delivery already running when the monitor is let go is waited for, so that
// none runs once SetActive(false) has returned.
TEST(PollingFolderMonitor, NoDeliveryRunsOnceDeactivationReturns) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "a");
  std::atomic<bool> delivering{false};
  std::promise<void> opener;
  const std::shared_future<void> gate = opener.get_future().share();
  auto monitor = MakePollingFolderMonitor(20ms);
  monitor->FolderName = tmp / "release";
  monitor->OnChange = [&] {
    delivering = true;
    gate.wait();
    delivering = false;
  };
  monitor->SetActive(true);
  ASSERT_TRUE(ChangeUntil(tmp, "release/b.txt", [&] { return delivering.load(); }));

  std::atomic<bool> deactivating{false};
  auto deactivation = std::async(std::launch::async, [&] {
    deactivating = true;
    monitor->SetActive(false);
    return delivering.load();
  });
  ASSERT_TRUE(test::WaitFor([&] { return deactivating.load(); }, 10s));
  opener.set_value();
  EXPECT_FALSE(deactivation.get()) << "SetActive(false) returned during a delivery";
}

// The host's listing, the first call of which takes its time, as a walk of a
// large tree on a busy machine does.
class TSlowFirstSource final : public TMetadataSource {
 public:
  std::optional<TMetadataListing> List(const std::string& folder,
                                       std::stop_token stop) const override {
    if (!Listed.exchange(true)) std::this_thread::sleep_for(300ms);
    return THostMetadataSource().List(folder, stop);
  }

 private:
  mutable std::atomic<bool> Listed{false};
};

// Once SetActive(true) returns, a change is one: the first walk, the one the
// next passes compare with, was taken before. A hung first walk holds the
// activation for a moment only.
TEST(PollingFolderMonitor, AChangeRightAfterActivationIsReported) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "a");
  std::atomic<int> changes{0};
  auto monitor = MakePollingFolderMonitor(50ms, std::make_shared<TSlowFirstSource>());
  monitor->FolderName = tmp / "release";
  monitor->OnChange = [&] { ++changes; };
  monitor->SetActive(true);
  tmp.Write("release/b.txt", "b");
  EXPECT_TRUE(test::WaitFor([&] { return changes >= 1; }, 5s));
  monitor->SetActive(false);

  auto hanging = std::make_shared<THangingSource>();
  struct TReleaseAtEnd {
    THangingSource& Source;
    ~TReleaseAtEnd() { Source.Release(); }
  } releaseAtEnd{*hanging};
  hanging->Arm();
  auto stuck = MakePollingFolderMonitor(50ms, hanging);
  stuck->FolderName = tmp / "release";
  auto activation = std::async(std::launch::async, [&] { stuck->SetActive(true); });
  EXPECT_EQ(activation.wait_for(10s), std::future_status::ready)
      << "activation waited for a hung listing";
  hanging->Release();
  activation.get();
  EXPECT_TRUE(stuck->Active());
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
