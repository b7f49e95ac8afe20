// zvud stops at once when told to, whatever it is doing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/ChildProcess.h"
#include "support/OpenFiles.h"
#include "support/TempFolder.h"
#include "support/Wait.h"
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

}  // namespace
}  // namespace zv
