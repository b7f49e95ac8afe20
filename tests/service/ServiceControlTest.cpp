// The start action shared by the front ends, and what happens when builds overlap.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "service/ServiceControl.h"
#include "settings/ServerSettings.h"
#include "support/OpenFiles.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using TResult = TStartOutcome::TResult;

std::string PublishedList(const TZVUDataModule& module) {
  std::string list;
  module.CopyFileList(list);
  return list;
}

// Two release folders: A holds a sparse file whose digest takes seconds to make,
// so a build of A is still running when B is handed over.
class OverlappingBuilds : public testing::Test {
 protected:
  void SetUp() override {
    Module.AcceptPortZero(true);
    Tmp.Write("A/a.txt", "from A");
    Huge = Tmp.Write("A/huge.bin", "");
    ASSERT_EQ(truncate(Huge.c_str(), int64_t{64} << 30), 0);
    Tmp.Write("B/b.txt", "from B");
  }

  // Port 0: the system chooses (the modules here accept it), so that no other
  // test can take the port first.
  TStartRequest Request(const std::string& folder) const {
    return {{"1.0.0.0", Tmp / folder, utSmartFile}, {.Port = 0}};
  }

  bool ReadingHuge() const { return test::HoldsOpen(getpid(), Huge); }

  test::TTempFolder Tmp;
  std::string Huge;
  TZVUDataModule Module;
  TServiceControl Control{Module};
};

TEST_F(OverlappingBuilds, ANewStartAbandonsTheOldBuildAndItsListNeverAppears) {
  auto first = std::async(std::launch::async, [&] { return Control.Start(Request("A")); });
  ASSERT_TRUE(test::WaitFor([&] { return ReadingHuge(); }, 10s));

  const TStartOutcome second = Control.Start(Request("B"));
  ASSERT_EQ(second.Result, TResult::Started) << second.Text;
  EXPECT_EQ(first.get().Result, TResult::Abandoned);
  EXPECT_FALSE(ReadingHuge());
  EXPECT_THAT(PublishedList(Module), testing::HasSubstr("b.txt|6|"));
  EXPECT_THAT(PublishedList(Module), testing::Not(testing::HasSubstr("a.txt|")));
  EXPECT_EQ(second.Build.Files, 1u);
}

// The watch's rebuild of A is in flight when the operator applies folder B.
TEST_F(OverlappingBuilds, ARebuildOfTheOldFolderNeverPublishesAfterTheNewStart) {
  const std::string aside = Tmp / "huge.bin";  // outside A until the service runs
  std::filesystem::rename(Huge, aside);
  TZVUDataModule module(50ms);
  module.AcceptPortZero(true);
  TServiceControl control(module);
  ASSERT_EQ(control.Start(Request("A")).Result, TResult::Started);
  std::filesystem::rename(aside, Huge);  // the watch starts a slow rebuild
  ASSERT_TRUE(test::WaitFor([&] { return ReadingHuge(); }, 10s));

  control.Stop();
  const TStartOutcome applied = control.Start(Request("B"));
  ASSERT_EQ(applied.Result, TResult::Started) << applied.Text;
  EXPECT_TRUE(test::WaitFor([&] { return !ReadingHuge(); }, 5s));
  // Several passes of the watch later, B's list is still the one in force.
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_THAT(PublishedList(module), testing::Not(testing::HasSubstr("a.txt|")));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(PublishedList(module), testing::HasSubstr("b.txt|6|"));
}

TEST_F(OverlappingBuilds, AStopAbandonsTheBuildInFlight) {
  auto start = std::async(std::launch::async, [&] { return Control.Start(Request("A")); });
  ASSERT_TRUE(test::WaitFor([&] { return ReadingHuge(); }, 10s));
  Control.Stop();
  EXPECT_EQ(start.get().Result, TResult::Abandoned);
  EXPECT_EQ(Module.ListeningPort(), 0);
  EXPECT_EQ(PublishedList(Module), "");
}

TEST(ServiceControl, OutcomesOfTheStartAction) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  TZVUDataModule module;
  module.AcceptPortZero(true);  // port 0: the system chooses
  TServiceControl control(module);

  const TStartOutcome wrongPath =
      control.Start({{"1.0.0.0", tmp / "missing", utSmartFile}, {.Port = 0}});
  EXPECT_EQ(wrongPath.Result, TResult::PathWrong);
  EXPECT_EQ(wrongPath.Text, kReleasePathWrongText);
  EXPECT_EQ(module.Settings().ReleasePath, "");  // nothing was handed over

  const TStartOutcome badVersion =
      control.Start({{"版本\xF0", tmp / "release", utSmartFile}, {.Port = 0}});
  EXPECT_EQ(badVersion.Result, TResult::BuildFailed);
  EXPECT_FALSE(badVersion.Text.empty());

  const TStartOutcome started =
      control.Start({{"1.2.3.4", tmp / "release", utSmartFile}, {.Port = 0}});
  ASSERT_EQ(started.Result, TResult::Started) << started.Text;
  const uint16_t port = module.ListeningPort();
  EXPECT_EQ(started.Text, "服务启动成功.");
  EXPECT_EQ(started.Build.Files, 1u);
  EXPECT_EQ(started.Build.Bytes, 3);
  EXPECT_FALSE(started.Build.ByWatch);
  EXPECT_THAT(test::TTestClient(port).Ask(test::ListRequest()).Body,
              testing::StartsWith("0,1.2.3.4\r\na.txt|3|"));

  EXPECT_EQ(control.Stop(), "服务已停止.");
  EXPECT_FALSE(test::Listening(port));
}

}  // namespace
}  // namespace zv
