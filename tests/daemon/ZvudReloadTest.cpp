// zvud's SIGHUP: a reload that fails leaves the service serving as it was; one
// that succeeds moves it, onto another port too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "support/ChildProcess.h"
#include "support/HeldPort.h"
#include "support/ProcessMemory.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

void WriteSettings(const std::string& path, int port, const std::string& release,
                   const std::string& version = "1.0.0.1") {
  std::filesystem::remove_all(path);
  std::ofstream(path) << "[ZelvaneUpgradeServer]\nServicePort=" << port
                      << "\nReleasePath=" << release << "\nAppVersion=" << version << "\n";
}

std::string ListAt(uint16_t port) { return test::TTestClient(port).Ask(test::ListRequest()).Body; }

// zvud serving folder A on a port the system chose, from a settings file that
// the test rewrites before each SIGHUP; folder B is there to move to.
class ZvudReload : public testing::Test {
 protected:
  void SetUp() override {
    Tmp.Write("A/a.txt", "from A");
    Tmp.Write("B/b.txt", "from B");
    WriteSettings(Config, 0, Tmp / "A");
    Zvud.emplace(test::ZvudArgv({"--config", Config}));
    FirstPort = test::NextPublishedPort(*Zvud, 10s);
    ASSERT_NE(FirstPort, 0) << Zvud->Output();
  }

  test::TTempFolder Tmp;
  const std::string Config = Tmp / "UpgradeServer.ini";
  std::optional<test::TChildProcess> Zvud;
  uint16_t FirstPort = 0;
};

TEST_F(ZvudReload, AFailedReloadKeepsServingTheOldListOnTheOldPort) {
  test::TChildProcess& zvud = *Zvud;
  const uint16_t port = FirstPort;
  const std::string before = ListAt(port);
  ASSERT_THAT(before, testing::StartsWith("0,1.0.0.1\r\na.txt|6|"));

  const test::THeldPort busy(test::TPortHold::Busy);
  struct Case {
    const char* Name;
    std::function<void()> Break;
    std::string Why;  // a line of the log that says why
  };
  const Case cases[] = {
      {"the new port is busy", [&] { WriteSettings(Config, busy.Port(), Tmp / "B"); },
       "ERROR TCP端口" + std::to_string(busy.Port()) + "被其它应用程序占用."},
      {"the release folder is missing", [&] { WriteSettings(Config, 0, Tmp / "missing"); },
       "ERROR 软件发布路径设置错误."},
      {"a folder stands where the settings file should",
       [&] {
         std::filesystem::remove(Config);
         std::filesystem::create_directory(Config);
       },
       "ERROR " + Config + ": "},
      {"the version has too few parts", [&] { WriteSettings(Config, 0, Tmp / "B", "1.2"); },
       "ERROR " + Config + ": "},
      // Files named by mistake: none is read, none may hold the reload up.
      {"the settings file was deleted", [&] { std::filesystem::remove_all(Config); },
       "ERROR " + Config + ": no such file"},
      {"the settings file is /dev/zero",
       [&] {
         std::filesystem::remove_all(Config);
         std::filesystem::create_symlink("/dev/zero", Config);
       },
       "ERROR " + Config + ": is a character device, not a regular file"},
      {"the settings file is a FIFO nobody writes",
       [&] {
         std::filesystem::remove_all(Config);
         ASSERT_EQ(mkfifo(Config.c_str(), 0600), 0);
       },
       "ERROR " + Config + ": is a FIFO, not a regular file"},
      {"the settings file is 200 MB",
       [&] {
         WriteSettings(Config, 0, Tmp / "B");
         ASSERT_EQ(truncate(Config.c_str(), 200'000'000), 0);
       },
       "ERROR " + Config + ": is larger than 1048576 bytes"},
  };
  const long residentBefore = test::ResidentKiB(zvud.Pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Break();
    zvud.Signal(SIGHUP);
    ASSERT_TRUE(zvud.NextLineWith("the reload failed", 10s)) << zvud.Output();
    EXPECT_THAT(zvud.Output(), HasSubstr(c.Why));
    EXPECT_EQ(ListAt(port), before);
  }
  EXPECT_LT(test::ResidentKiB(zvud.Pid()), residentBefore + 8L * 1024);
  zvud.Signal(SIGTERM);
  EXPECT_EQ(zvud.Wait(10s), 0) << zvud.Output();
}

TEST_F(ZvudReload, AReloadMovesTheServiceOntoItsNewPortAndList) {
  test::TChildProcess& zvud = *Zvud;
  const uint16_t first = FirstPort;

  // The port it listens on, named now: its socket is kept.
  WriteSettings(Config, first, Tmp / "B", "2.0.0.0");
  zvud.Signal(SIGHUP);
  ASSERT_EQ(test::NextPublishedPort(zvud, 10s), first) << zvud.Output();
  EXPECT_THAT(ListAt(first), testing::StartsWith("0,2.0.0.0\r\nb.txt|6|"));

  // Another port, bound while the first still listens: the system chooses anew.
  WriteSettings(Config, 0, Tmp / "A");
  zvud.Signal(SIGHUP);
  const uint16_t second = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(second, 0) << zvud.Output();
  EXPECT_NE(second, first);
  EXPECT_THAT(ListAt(second), testing::StartsWith("0,1.0.0.1\r\na.txt|6|"));
  EXPECT_FALSE(test::Listening(first));
  zvud.Signal(SIGTERM);
  EXPECT_EQ(zvud.Wait(10s), 0) << zvud.Output();
}

}  // namespace
}  // namespace zv
