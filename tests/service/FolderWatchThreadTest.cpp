#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "service/FolderWatchThread.h"
#include "support/TempFolder.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::TTempFolder;
using test::WaitFor;

constexpr auto kQuiet = 700ms;  // well past the 200 ms window and a few test passes
constexpr auto kNoPass = std::chrono::hours(1);
constexpr auto kFastPass = 50ms;

// Counts rebuilds; can fail them, or hold one until it is released or stopped.
class TFakeOwner final : public TFileListOwner {
 public:
  bool BuildFileList(std::stop_token stop) override {
    ++Builds;
    if (Raise) throw std::runtime_error("rebuild failed");
    std::unique_lock lock(Lock);
    Running = true;
    Changed.notify_all();
    Changed.wait(lock, stop, [this] { return !Hold; });
    Running = false;
    SawStop = stop.stop_requested();
    return !SawStop;
  }
  void Release() {
    std::lock_guard guard(Lock);
    Hold = false;
    Changed.notify_all();
  }
  bool IsRunning() {
    std::lock_guard guard(Lock);
    return Running;
  }

  std::atomic<int> Builds{0};
  std::atomic<bool> Raise{false};
  std::atomic<bool> SawStop{false};
  bool Hold = false;  // guarded by Lock once the watch runs

 private:
  std::mutex Lock;
  std::condition_variable_any Changed;
  bool Running = false;  // guarded by Lock
};

TEST(FolderWatch, NothingChangesNothingIsRebuilt) {
  TTempFolder tmp;
  TFakeOwner owner;
  TFolderWatchThread watch(owner, kFastPass);
  EXPECT_FALSE(WaitFor([&] { return owner.Builds > 0; }, kQuiet));
  watch.StartWatch(tmp.Path().string());
  EXPECT_FALSE(WaitFor([&] { return owner.Builds > 0; }, kQuiet));
}

TEST(FolderWatch, BurstRaisesTheCountByOne) {
  TTempFolder tmp;
  TFakeOwner owner;
  TFolderWatchThread watch(owner, kNoPass);
  watch.StartWatch(tmp.Path().string());
  for (int i = 0; i < 10; ++i) tmp.Write("sub/f" + std::to_string(i), "x");
  ASSERT_TRUE(WaitFor([&] { return watch.PendingChanges() == 1; }, 5s));
  EXPECT_FALSE(WaitFor([&] { return watch.PendingChanges() > 1; }, kQuiet));
}

// A folder that is not there yet is watched for its appearance, which counts.
TEST(FolderWatch, StartWatchOnAMissingFolderCountsItsAppearance) {
  TTempFolder tmp;
  TFakeOwner owner;
  TFolderWatchThread watch(owner, kNoPass);
  EXPECT_NO_THROW(watch.StartWatch(tmp / "missing"));
  EXPECT_FALSE(WaitFor([&] { return watch.PendingChanges() > 0; }, kQuiet));
  tmp.Write("missing/file.txt", "x");
  EXPECT_TRUE(WaitFor([&] { return watch.PendingChanges() > 0; }, 5s));
}

TEST(FolderWatch, StartWatchAgainResetsTheCount) {
  TTempFolder tmp;
  TFakeOwner owner;
  TFolderWatchThread watch(owner, kNoPass);
  watch.StartWatch(tmp.Path().string());
  tmp.Write("file.txt", "x");
  ASSERT_TRUE(WaitFor([&] { return watch.PendingChanges() == 1; }, 5s));
  watch.StartWatch(tmp.Path().string());
  EXPECT_EQ(watch.PendingChanges(), 0);
  tmp.Write("second.txt", "x");
  EXPECT_TRUE(WaitFor([&] { return watch.PendingChanges() == 1; }, 5s));
}

// Each start of the watch follows a build of the list: changes that the old
// monitor was still gathering are in that list and bring no rebuild.
TEST(FolderWatch, ChangesGatheredBeforeARestartBringNoRebuild) {
  TTempFolder tmp;
  TFakeOwner owner;
  TFolderWatchThread watch(owner, kFastPass);
  for (const bool stoppedFirst : {false, true}) {
    SCOPED_TRACE(stoppedFirst ? "stopped, then started" : "started again");
    watch.StartWatch(tmp.Path().string());
    tmp.Write("file.txt", stoppedFirst ? "stopped" : "again");  // opens the monitor's window
    if (stoppedFirst) watch.StopWatch();
    watch.StartWatch(tmp.Path().string());
    EXPECT_FALSE(WaitFor([&] { return owner.Builds > 0 || watch.PendingChanges() > 0; }, kQuiet));
  }
  tmp.Write("later.txt", "x");  // the new monitor counts
  EXPECT_TRUE(WaitFor([&] { return owner.Builds == 1; }, 5s));
}

// A monitor that reports what it has gathered when it is switched off, as one
// whose window is open lets the window close and report at its stop.
class TReportingAtStopMonitor final : public TFolderMonitor {
 public:
  void SetActive(bool active) override {
    if (!active && IsActive && OnChange) OnChange();
    IsActive = active;
  }
  bool Active() const override { return IsActive; }

 private:
  bool IsActive = false;
};

// A restart of the watch follows a build: what the old monitor reports at its
// stop is in that build's list, and must not be counted against the new watch.
TEST(FolderWatch, WhatTheOldMonitorReportsAtARestartBringsNoRebuild) {
  TTempFolder tmp;
  TFakeOwner owner;
  TFolderWatchThread watch(owner, kFastPass,
                           [] { return std::make_unique<TReportingAtStopMonitor>(); });
  watch.StartWatch(tmp.Path().string());
  watch.StartWatch(tmp.Path().string());
  EXPECT_FALSE(WaitFor([&] { return owner.Builds > 0 || watch.PendingChanges() > 0; }, kQuiet));
}

TEST(FolderWatch, StopWatchWithChangesPendingStillRebuildsOnce) {
  TTempFolder tmp;
  TFakeOwner owner;
  TFolderWatchThread watch(owner, 300ms);
  watch.StartWatch(tmp.Path().string());
  tmp.Write("file.txt", "x");
  watch.StopWatch();
  ASSERT_TRUE(WaitFor([&] { return owner.Builds == 1 && watch.PendingChanges() == 0; }, 5s));
  tmp.Write("unwatched.txt", "x");
  EXPECT_FALSE(WaitFor([&] { return owner.Builds > 1; }, kQuiet));
}

TEST(FolderWatch, RebuildThatAlwaysFailsIsTriedAtEveryPass) {
  TTempFolder tmp;
  TFakeOwner owner;
  owner.Raise = true;
  TFolderWatchThread watch(owner, kFastPass);
  watch.StartWatch(tmp.Path().string());
  tmp.Write("file.txt", "x");
  EXPECT_TRUE(WaitFor([&] { return owner.Builds >= 4; }, 5s));
  EXPECT_GT(watch.PendingChanges(), 0);
}

TEST(FolderWatch, ChangeDuringARebuildBringsAnotherRebuild) {
  TTempFolder tmp;
  TFakeOwner owner;
  owner.Hold = true;
  TFolderWatchThread watch(owner, kFastPass);
  watch.StartWatch(tmp.Path().string());
  tmp.Write("first.txt", "x");
  ASSERT_TRUE(WaitFor([&] { return owner.IsRunning(); }, 5s));
  tmp.Write("second.txt", "x");
  ASSERT_TRUE(WaitFor([&] { return watch.PendingChanges() == 2; }, 5s));
  owner.Release();
  EXPECT_TRUE(WaitFor([&] { return watch.PendingChanges() == 0; }, 5s));
  EXPECT_EQ(owner.Builds, 2);
}

TEST(FolderWatch, DestructionStopsARebuildInProgress) {
  TTempFolder tmp;
  TFakeOwner owner;
  owner.Hold = true;  // released only by the stop
  {
    TFolderWatchThread watch(owner, kFastPass);
    watch.StartWatch(tmp.Path().string());
    tmp.Write("file.txt", "x");
    ASSERT_TRUE(WaitFor([&] { return owner.IsRunning(); }, 5s));
  }
  EXPECT_TRUE(owner.SawStop);
}

}  // namespace
}  // namespace zv
