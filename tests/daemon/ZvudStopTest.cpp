// zvud stops at once when told to, whatever it is doing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/ChildProcess.h"
#include "support/OpenFiles.h"
#include "support/Sanitizers.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// The first build reads a large sparse file for many seconds; a stop signal then
// abandons it, and zvud exits 0 within a second.
TEST(ZvudStop, StopSignalDuringTheFirstBuildEndsItAtOnce) {
  test::TTempFolder tmp;
  const std::string huge = tmp.Write("release/huge.bin", "");
  ASSERT_EQ(truncate(huge.c_str(), int64_t{16} << 30), 0);
  for (int stopSignal : {SIGTERM, SIGINT}) {
    test::TChildProcess zvud = test::StartZvud({"--release-dir", tmp / "release", "--port", "0"});
    ASSERT_TRUE(test::WaitFor([&] { return test::HoldsOpen(zvud.Pid(), huge); }, 10s));
    zvud.Signal(stopSignal);
    EXPECT_EQ(zvud.Wait(1s), 0) << zvud.Output();
    EXPECT_THAT(zvud.Output(), testing::Not(testing::HasSubstr("publishing")));
  }
}

// SIGHUP during the first build abandons it and starts again with the file.
TEST(ZvudStop, SighupDuringTheFirstBuildStartsAgain) {
  test::TTempFolder tmp;
  const std::string huge = tmp.Write("release/huge.bin", "");
  ASSERT_EQ(truncate(huge.c_str(), int64_t{16} << 30), 0);
  tmp.Write("small/a.txt", "abc");
  const std::string config = tmp / "UpgradeServer.ini";
  tmp.Write("UpgradeServer.ini",
            "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" + tmp / "release" + "\n");
  test::TChildProcess zvud = test::StartZvud({"--config", config});
  ASSERT_TRUE(test::WaitFor([&] { return test::HoldsOpen(zvud.Pid(), huge); }, 10s));
  tmp.Write("UpgradeServer.ini",
            "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" + tmp / "small" + "\n");
  zvud.Signal(SIGHUP);
  ASSERT_TRUE(zvud.WaitForOutput("publishing " + tmp / "small", 10s)) << zvud.Output();
  EXPECT_FALSE(test::HoldsOpen(zvud.Pid(), huge));
  zvud.Signal(SIGTERM);
  EXPECT_EQ(zvud.Wait(5s), 0) << zvud.Output();
}

// A reload reads a large sparse file for many seconds, in the new release
// folder or in the new candidate's: a stop signal abandons it and ends zvud at
// once, and a second SIGHUP abandons it for a reload with the file as it is now.
TEST(ZvudStop, SignalsDuringAReloadAbandonIt) {
  test::TTempFolder tmp;
  const std::string huge = tmp.Write("huge/huge.bin", "");
  ASSERT_EQ(truncate(huge.c_str(), int64_t{16} << 30), 0);
  tmp.Write("small/a.txt", "abc");
  tmp.Write("next/b.txt", "b");
  const std::string config = tmp / "UpgradeServer.ini";
  const auto writeSettings = [&](const std::string& release, const std::string& candidate) {
    tmp.Write("UpgradeServer.ini",
              "[ZelvaneUpgradeServer]\nServicePort=0\nAppVersion=1.0.0.0\n"
              "ReleasePath=" +
                  tmp / release + "\nCandidatePath=" + (candidate.empty() ? "" : tmp / candidate) +
                  "\n");
  };
  struct TCase {
    std::string Release, Candidate;
  };
  for (const TCase& reloaded : {TCase{"huge", ""}, TCase{"small", "huge"}}) {
    for (const int signal : {SIGTERM, SIGHUP}) {
      SCOPED_TRACE(reloaded.Release + "/" + reloaded.Candidate + ", signal " +
                   std::to_string(signal));
      writeSettings("small", "");
      test::TChildProcess zvud = test::StartZvud({"--config", config});
      ASSERT_TRUE(zvud.WaitForOutput("publishing " + tmp / "small", 10s)) << zvud.Output();
      writeSettings(reloaded.Release, reloaded.Candidate);
      zvud.Signal(SIGHUP);
      ASSERT_TRUE(test::WaitFor([&] { return test::HoldsOpen(zvud.Pid(), huge); }, 10s));
      if (signal == SIGTERM) {
        zvud.Signal(SIGTERM);
        EXPECT_EQ(zvud.Wait(1s), 0) << zvud.Output();
        continue;
      }
      writeSettings("small", "next");
      zvud.Signal(SIGHUP);
      ASSERT_TRUE(zvud.WaitForOutput("the reload was abandoned", 10s)) << zvud.Output();
      ASSERT_TRUE(zvud.WaitForOutput("rollout: candidate " + tmp / "next", 10s)) << zvud.Output();
      EXPECT_FALSE(test::HoldsOpen(zvud.Pid(), huge));
      zvud.Signal(SIGTERM);
      EXPECT_EQ(zvud.Wait(5s), 0) << zvud.Output();
    }
  }
}

// Standard error is a pipe nobody reads, and the access log goes there too:
// its writer blocks, so do the log's lines, and SIGTERM still ends zvud.
TEST(ZvudStop, AStandardErrorNobodyReadsHoldsNoStopUp) {
  test::TTempFolder tmp;
  tmp.MakeFolder("release");
  test::TChildProcess zvud =
      test::StartZvud({"--release-dir", tmp / "release", "--port", "0", "--access-log", "-"});
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  test::TTestClient client(port);
  // Lines of 4 KB each, more than a pipe holds.
  const std::string name(4000, 'n');
  for (int i = 0; i < 40; ++i) ASSERT_EQ(client.Ask(test::FileRequest(name)).Code, 2);
  // The writer takes the records within its pause, and blocks on the pipe.
  std::this_thread::sleep_for(300ms);
  zvud.Signal(SIGTERM);
  // Under a sanitizer zvud's stop takes longer, stuck or not.
  EXPECT_EQ(zvud.WaitUnread(test::kSanitized ? 5s : 1s), 0);
}

}  // namespace
}  // namespace zv
