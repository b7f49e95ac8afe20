/*
 * Drives a real folder monitor over temporary trees: a test builds a tree, activates the monitor,
 * changes something on disk and waits for a counter that OnChange raises. Changes that fall into
 * one window are merged into one event, so a test waits for the count of one step before it makes
 * the next change, or the two could be reported as one. Silence is proved by waiting kQuiet for a
 * count that must not come. The last test needs no monitor: it checks which inotify events count
 * under which filter.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fs/FolderMonitor.h"
#include "fs/InotifyKinds.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"
#include "support/Wait.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TTempFolder;
using test::WaitFor;

// How long a test waits to be sure that no change event comes: the window is
// 200 ms, so an event would have come well before.
constexpr auto kQuiet = 700ms;

// OnChange captures `this`, so the object has to stay where it was built. Changes is declared
// before Monitor and so destroyed after it: the counter outlives the monitor whose callback raises
// it.
class TCountingMonitor {
 public:
  // Leaves the monitor inactive, so that a test chooses the moment from which changes count.
  explicit TCountingMonitor(const std::string& folder) : Monitor(MakeFolderMonitor()) {
    Monitor->FolderName = folder;
    Monitor->Filter = fnFileName | fnDirName | fnSize | fnCreation;
    Monitor->OnChange = [this] { ++Changes; };
  }
  TFolderMonitor& operator*() { return *Monitor; }
  TFolderMonitor* operator->() { return Monitor.get(); }
  // True once at least `count` events have come, so more of them pass too. "Exactly one" therefore
  // takes two calls: ChangesReach(1), then ChangesReach(2, kQuiet) expected to be false.
  bool ChangesReach(int count, std::chrono::milliseconds timeout = 5s) {
    return WaitFor([&] { return Changes >= count; }, timeout);
  }
  // Ends the monitor but keeps the counter readable; the two operators above must not be used
  // afterwards.
  void Destroy() { Monitor.reset(); }

  std::atomic<int> Changes{0};

 private:
  std::unique_ptr<TFolderMonitor> Monitor;
};

// Relies on the twenty writes falling into one 200 ms window; a slower burst would open a second
// one and give a second event.
TEST(FolderMonitor, BurstOfChangesIsOneEvent) {
  TTempFolder tmp;
  TCountingMonitor monitor(tmp.Path().string());
  monitor->SetActive(true);
  for (int i = 0; i < 20; ++i) tmp.Write("f" + std::to_string(i), "x");
  EXPECT_TRUE(monitor.ChangesReach(1));
  EXPECT_FALSE(monitor.ChangesReach(2, kQuiet));
}

TEST(FolderMonitor, CountedChangesAnywhereInTheTree) {
  struct Case {
    const char* What;
    std::function<void(const TTempFolder&)> Prepare;
    std::function<void(const TTempFolder&)> Change;
  };
  const auto nothing = [](const TTempFolder&) {};
  // The last case puts four bytes in place of four, so a comparison of sizes alone would miss it.
  const Case cases[] = {
      {"file three levels down", [](auto& t) { t.MakeFolder("a/b/c"); },
       [](auto& t) { t.Write("a/b/c/new.txt", "x"); }},
      {"file deleted", [](auto& t) { t.Write("a/old.txt", "x"); },
       [](auto& t) { fs::remove(t / "a/old.txt"); }},
      {"file renamed", [](auto& t) { t.Write("a/old.txt", "x"); },
       [](auto& t) { fs::rename(t / "a/old.txt", t / "a/new.txt"); }},
      {"folder created", nothing, [](auto& t) { t.MakeFolder("fresh"); }},
      {"content rewritten, same size", [](auto& t) { t.Write("a/data", "1234"); },
       [](auto& t) { t.Write("a/data", "5678"); }},
  };
  for (const Case& c : cases) {
    TTempFolder tmp;
    // Must come before the activation: otherwise the preparation could raise the count and the
    // case would pass without its change being noticed.
    c.Prepare(tmp);
    TCountingMonitor monitor(tmp.Path().string());
    monitor->SetActive(true);
    c.Change(tmp);
    EXPECT_TRUE(monitor.ChangesReach(1)) << c.What;
  }
}

TEST(FolderMonitor, ARootThatIsALinkIsFollowed) {
  TTempFolder tmp;
  tmp.Write("releases/v7/app/readme.txt", "x");
  fs::create_directory_symlink(tmp / "releases/v7", tmp / "release");
  TCountingMonitor monitor(tmp / "release");
  monitor->SetActive(true);
  EXPECT_TRUE(monitor->Active());
  tmp.Write("releases/v7/new.txt", "x");
  EXPECT_TRUE(monitor.ChangesReach(1));
  // Goes into a subfolder that existed before activation, to show that the whole tree behind the
  // link is watched and not just its top.
  tmp.Write("releases/v7/app/deeper.txt", "x");
  EXPECT_TRUE(monitor.ChangesReach(2));
}

// The watch follows the root's path, not the folder it named at activation:
// each way an administrator swaps a release is noticed, the new tree is watched
// from then on, and the old one is let go.
TEST(FolderMonitor, TheWatchFollowsTheRootsPathWhenItIsSwapped) {
  struct Case {
    const char* What;
    std::function<void(const TTempFolder&)> Prepare;  // the root is tmp/release
    std::function<void(const TTempFolder&)> Swap;     // leaves tmp/old as the old tree
  };
  // The new link is made under another name because creating a link fails where one exists. The
  // rename then replaces the old link in one step, so the root's path is never missing, unlike in
  // the other two cases.
  const auto flipLink = [](const TTempFolder& tmp) {
    fs::create_directory_symlink(tmp / "new", tmp / "release.next");
    fs::rename(tmp / "release.next", tmp / "release");
  };
  const Case cases[] = {
      {"renamed over", [](const TTempFolder& tmp) { tmp.MakeFolder("release"); },
       [](const TTempFolder& tmp) {
         fs::rename(tmp / "release", tmp / "old");
         fs::rename(tmp / "new", tmp / "release");
       }},
      {"link flipped",
       [](const TTempFolder& tmp) {
         tmp.MakeFolder("old");
         fs::create_directory_symlink(tmp / "old", tmp / "release");
       },
       flipLink},
      {"removed and copied again", [](const TTempFolder& tmp) { tmp.MakeFolder("release"); },
       [](const TTempFolder& tmp) {
         fs::rename(tmp / "release", tmp / "old");  // kept, to show it is let go
         fs::copy(tmp / "new", tmp / "release", fs::copy_options::recursive);
       }},
  };
  for (const Case& c : cases) {
    TTempFolder tmp;
    c.Prepare(tmp);
    tmp.Write("new/sub/a.txt", "x");
    TCountingMonitor monitor(tmp / "release");
    monitor->SetActive(true);
    c.Swap(tmp);
    EXPECT_TRUE(monitor.ChangesReach(1)) << c.What;
    // A swap may be reported more than once, as with a copy that takes several steps, so the next
    // count is taken relative to this one.
    const int afterSwap = monitor.Changes;
    // This path now leads into the new tree: with the flipped link, the file lands in new/sub.
    tmp.Write("release/sub/b.txt", "x");
    EXPECT_TRUE(monitor.ChangesReach(afterSwap + 1)) << c.What;
    // Lets late events of the swap and of the write arrive first, so that a rise after the next
    // write can only come from the old tree.
    std::this_thread::sleep_for(kQuiet);
    const int settled = monitor.Changes;
    tmp.Write("old/stale.txt", "x");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(monitor.Changes, settled) << c.What;
  }
}

TEST(FolderMonitor, ARootRemovedAndMadeAgainIsWatchedAgain) {
  TTempFolder tmp;
  tmp.Write("release/a.txt", "x");
  TCountingMonitor monitor(tmp / "release");
  monitor->SetActive(true);
  fs::remove_all(tmp / "release");
  EXPECT_TRUE(monitor.ChangesReach(1));
  std::this_thread::sleep_for(kQuiet);
  tmp.MakeFolder("release");
  // The target is worked out once, before the wait begins: if the removal left the count at 1,
  // this waits for 2.
  EXPECT_TRUE(monitor.ChangesReach(monitor.Changes + 1));
  const int made = monitor.Changes;
  tmp.Write("release/deeper/b.txt", "x");
  EXPECT_TRUE(monitor.ChangesReach(made + 1));
}

TEST(FolderMonitor, FoldersThatArriveLaterAreWatched) {
  TTempFolder outside;
  outside.Write("moved/inner/file.txt", "x");
  TTempFolder tmp;
  TCountingMonitor monitor(tmp.Path().string());
  monitor->SetActive(true);
  tmp.MakeFolder("later");
  ASSERT_TRUE(monitor.ChangesReach(1));
  tmp.Write("later/file.txt", "x");
  ASSERT_TRUE(monitor.ChangesReach(2));
  // The kernel reports the move of `moved` but nothing for `inner`, which came along inside it.
  // The write below is noticed only if the monitor also takes up the subfolders of a folder that
  // arrives. The rename needs both temporary folders on one file system.
  fs::rename(outside / "moved", tmp / "moved");
  ASSERT_TRUE(monitor.ChangesReach(3));
  tmp.Write("moved/inner/second.txt", "x");
  EXPECT_TRUE(monitor.ChangesReach(4));
}

TEST(FolderMonitor, AttributesAndReadsAreNotChanges) {
  TTempFolder tmp;
  const std::string file = tmp.Write("a/file.txt", "content");
  TCountingMonitor monitor(tmp.Path().string());
  monitor->SetActive(true);
  fs::permissions(file, fs::perms::owner_read);
  // The owner keeps the right to search the folder, without which the file could not be opened
  // below.
  fs::permissions(tmp / "a", fs::perms::owner_all | fs::perms::group_read);
  ASSERT_EQ(chown(file.c_str(), getuid(), getgid()), 0);
  std::string read;
  std::ifstream(file) >> read;
  EXPECT_EQ(read, "content");
  EXPECT_FALSE(monitor.ChangesReach(1, kQuiet));
}

// A folder named before it exists (a candidate release announced ahead of its
// copy) is followed from its first appearance on, and so is what is made in it.
TEST(FolderMonitor, AFolderMadeAfterActivationIsFollowedFromItsAppearance) {
  TTempFolder tmp;
  TCountingMonitor monitor(tmp / "next");
  monitor->SetActive(true);
  EXPECT_TRUE(monitor->Active());
  EXPECT_FALSE(monitor.ChangesReach(1, kQuiet));
  tmp.MakeFolder("next");
  // The window of the creation has closed once it is reported: a write
  // inside the new folder opens a window of its own.
  ASSERT_TRUE(monitor.ChangesReach(1));
  const int afterCreation = monitor.Changes;
  tmp.Write("next/app/file.txt", "x");
  EXPECT_TRUE(monitor.ChangesReach(afterCreation + 1));
}

// Only the last part of the path may be missing at activation. Here its parent is missing too, so
// the monitor stays inactive without raising, and reports nothing even when both folders appear.
TEST(FolderMonitor, AFolderWhoseParentIsMissingIsNotWatchedAndNoError) {
  TTempFolder tmp;
  TCountingMonitor monitor(tmp / "missing/next");
  monitor->SetActive(true);
  EXPECT_FALSE(monitor->Active());
  tmp.Write("missing/next/file.txt", "x");
  EXPECT_FALSE(monitor.ChangesReach(1, kQuiet));
}

TEST(FolderMonitor, DeactivationLetsAnOpenWindowCloseDestructionDropsIt) {
  TTempFolder tmp;
  TCountingMonitor stopped(tmp.Path().string());
  stopped->SetActive(true);
  TCountingMonitor destroyed(tmp.Path().string());
  destroyed->SetActive(true);
  tmp.Write("file.txt", "x");  // the write itself queues the event for both monitors
  // Both monitors are let go right after the write, while the window it opened is still open.
  stopped->SetActive(false);
  destroyed.Destroy();
  EXPECT_TRUE(stopped.ChangesReach(1));
  // Checked after the stopped monitor has reported the same write, so an event of the destroyed
  // one would have been due by about then.
  EXPECT_EQ(destroyed.Changes, 0);
  EXPECT_FALSE(stopped->Active());
}

TEST(FolderMonitor, ActivationTheSystemRefusesRaises) {
  TTempFolder tmp;
  tmp.MakeFolder("closed");
  fs::permissions(tmp / "closed", fs::perms::owner_all);  // nobody may read it
  const std::string folder = tmp / "closed";
  const std::string outcome = test::RunUnprivileged([folder] {
    auto monitor = MakeFolderMonitor();
    monitor->FolderName = folder;
    try {
      monitor->SetActive(true);
    } catch (const TSystemError& error) {
      // The state is added to the message so that one comparison also shows that a refused
      // activation leaves the monitor inactive.
      return std::string(error.what()) + (monitor->Active() ? " active" : " inactive");
    }
    return std::string("no error");
  });
  // 13 is EACCES on Linux.
  EXPECT_EQ(outcome, "System Error.  Code: 13.\r\nPermission denied inactive");
}

TEST(FolderMonitor, EventKindsFollowTheFilter) {
  const TFileChangeFilters watch = fnFileName | fnDirName | fnSize | fnCreation;
  struct Case {
    uint32_t Event;
    TFileChangeFilters Filter;
    bool Counted;
  };
  // IN_ISDIR tells a folder's event from a file's, so a creation is dropped when the filter names
  // only the other kind. IN_Q_OVERFLOW means that the kernel lost events; it counts because what
  // was lost may have been a change.
  const Case cases[] = {
      {IN_CREATE, watch, true},
      {IN_CREATE | IN_ISDIR, watch, true},
      {IN_CREATE, fnDirName, false},
      {IN_CREATE | IN_ISDIR, fnFileName, false},
      {IN_DELETE, watch, true},
      {IN_MOVED_FROM, watch, true},
      {IN_MOVED_TO | IN_ISDIR, watch, true},
      {IN_DELETE_SELF, watch, true},
      {IN_MOVE_SELF, watch, true},
      {IN_MODIFY, watch, true},
      {IN_CLOSE_WRITE, watch, true},
      {IN_ATTRIB, watch, false},
      {IN_ATTRIB, fnAttributes, true},
      {IN_ACCESS, watch, false},
      {IN_ACCESS, fnLastAccess, true},
      {IN_OPEN, watch, false},
      {IN_CLOSE_NOWRITE, watch, false},
      {IN_Q_OVERFLOW, watch, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCountedEvent(c.Event, c.Filter), c.Counted) << std::hex << c.Event;
  }
  // With this filter the kernel is not even asked for these events, so reads do not fill the
  // queue.
  EXPECT_EQ(InotifyWatchMask(watch) & (IN_ATTRIB | IN_ACCESS | IN_OPEN), 0u);
}

}  // namespace
}  // namespace zv
