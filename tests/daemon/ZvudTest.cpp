// zvud as an administrator runs it: a real process, a real port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/ZvudService.h"
#include "support/ChildProcess.h"
#include "support/HeldPort.h"
#include "support/OpenFiles.h"
#include "support/Sanitizers.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Unprivileged.h"
#include "support/Wait.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::TChildProcess;
using testing::HasSubstr;

using test::StartZvud;

TEST(Zvud, ServesTheFolderUntilAStopSignal) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  tmp.Write("release/程序/说明.txt", "说明");
  for (int stopSignal : {SIGTERM, SIGINT}) {
    TChildProcess zvud = StartZvud({"--release-dir", tmp / "release", "--port", "0",
                                    "--upgrade-type", "1", "--app-version", "1.02.3.4"});
    const uint16_t port = test::NextPublishedPort(zvud, 10s);
    ASSERT_NE(port, 0) << zvud.Output();
    EXPECT_THAT(zvud.Output(), HasSubstr("INFO 服务启动成功."));
    EXPECT_THAT(zvud.Output(), HasSubstr("2 files, 9 bytes"));
    EXPECT_THAT(zvud.Output(), HasSubstr("port " + std::to_string(port)));

    test::TTestClient client(port);
    const test::TReply list = client.Ask(test::ListRequest());
    EXPECT_EQ(list.Code, 0);
    EXPECT_THAT(list.Body, testing::StartsWith("1,1.2.3.4\r\na.txt|3|"));
    EXPECT_THAT(list.Body, HasSubstr("\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt|6|"));
    EXPECT_EQ(client.Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));

    zvud.Signal(stopSignal);
    EXPECT_EQ(zvud.Wait(10s), 0) << zvud.Output();
    EXPECT_THAT(zvud.Output(), HasSubstr("INFO 服务已停止."));
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST(Zvud, NamesNoClientCanUseAreLogged) {
  test::TTempFolder tmp;
  tmp.Write("release/ok.txt", "");
  tmp.Write("release/a|b.txt", "");
  // A right-to-left override has no code page 936 spelling; raw, it would show
  // this name as "invoiceexe.txt" on a terminal.
  tmp.Write("release/invoice\u202Etxt.exe", "");
  TChildProcess zvud = StartZvud({"--release-dir", tmp / "release", "--port", "0"});
  ASSERT_TRUE(zvud.WaitForOutput("publishing", 10s)) << zvud.Output();
  EXPECT_THAT(zvud.Output(),
              HasSubstr("WARN left out of the list, no client can name it: a|b.txt"));
  EXPECT_THAT(zvud.Output(), HasSubstr("no client can name it: invoice\\u202Etxt.exe"));
  EXPECT_THAT(zvud.Output(), testing::Not(HasSubstr("\u202E")));
  EXPECT_THAT(zvud.Output(), HasSubstr("1 files"));
}

TEST(Zvud, ListFollowsTheFolder) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  TChildProcess zvud = StartZvud({"--release-dir", tmp / "release", "--port", "0"});
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  test::TTestClient client(port);
  const auto listHas = [&client](const std::string& text) {
    return client.Ask(test::ListRequest()).Body.find(text) != std::string::npos;
  };

  tmp.Write("release/sub/deeper/new.txt", "fresh");
  EXPECT_TRUE(test::WaitFor([&] { return listHas("sub\\deeper\\new.txt|5|"); }, 2500ms));
  std::filesystem::remove(tmp / "release/a.txt");
  EXPECT_TRUE(test::WaitFor([&] { return !listHas("a.txt|"); }, 2500ms));
  EXPECT_TRUE(zvud.WaitForOutput("INFO file list rebuilt: ", 5s)) << zvud.Output();
}

TEST(Zvud, StartThatFailsExitsOneWithTheStatusText) {
  test::TTempFolder tmp;
  tmp.MakeFolder("release");
  const test::THeldPort busy(test::TPortHold::Busy);  // another program's server
  const uint16_t busyPort = busy.Port();
  struct Case {
    std::vector<std::string> Options;
    std::string Text;
  };
  const Case cases[] = {
      {{"--release-dir", tmp / "missing"}, "ERROR 软件发布路径设置错误."},
      {{"--release-dir", tmp.Write("file.txt", "")}, "ERROR 软件发布路径设置错误."},
      {{"--release-dir", ""}, "ERROR 软件发布路径设置错误."},
      {{}, "ERROR 软件发布路径设置错误."},  // no settings file: no release folder
      {{"--release-dir", tmp / "release", "--port", std::to_string(busyPort)},
       "ERROR TCP端口" + std::to_string(busyPort) + "被其它应用程序占用."},
      // Out of range; 0 is not, zvud listens where the system chooses.
      {{"--release-dir", tmp / "release", "--port", "65536"},
       "ERROR TCP端口65536无法监听: Invalid argument."},
  };
  for (const Case& c : cases) {
    TChildProcess zvud = StartZvud(c.Options);
    EXPECT_EQ(zvud.Wait(10s), 1) << zvud.Output();
    EXPECT_THAT(zvud.Output(), HasSubstr(c.Text));
  }
}

// Below 1024 an ordinary user may not listen: the log says so, not that the port
// is taken.
TEST(Zvud, APortItMayNotListenOnSaysWhy) {
  test::TTempFolder tmp;
  const std::string release = tmp.MakeFolder("release");
  const std::string outcome = test::RunUnprivileged([&release] {
    TChildProcess zvud = StartZvud({"--release-dir", release, "--port", "1023"});
    const std::optional<int> code = zvud.Wait(10s);
    return std::to_string(code.value_or(-1)) + "\n" + zvud.Output();
  });
  EXPECT_THAT(outcome, testing::StartsWith("1\n"));
  EXPECT_THAT(outcome, HasSubstr("ERROR TCP端口1023无权监听: Permission denied.\n"));
}

// The usage errors themselves are a table over the parser (ZvudOptionsTest.cpp);
// here, that one reaches the shell as exit code 2.
TEST(Zvud, UsageErrorExitsTwo) {
  TChildProcess zvud = StartZvud({"--release-dir", "/tmp", "--port", "abc"});
  EXPECT_EQ(zvud.Wait(10s), 2) << zvud.Output();
}

TEST(Zvud, MalformedProxyFromSaysWhy) {
  TChildProcess zvud =
      StartZvud({"--release-dir", "/tmp", "--proxy-protocol", "--proxy-from", "10.0.0.1/8"});
  EXPECT_EQ(zvud.Wait(10s), 2);
  EXPECT_THAT(zvud.Output(), HasSubstr("the network is 10.0.0.0/8")) << zvud.Output();
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A peer that reaches a replica directly instead of through the balancer cannot
// name a client: its connection is closed unanswered, and a scan of the port
// leaves one warning per period, not one per connection.
TEST(Zvud, RefusesPeersNotTrustedToSendProxyHeaders) {
  constexpr uint32_t kOtherPeer = 0x7F000002;  // 127.0.0.2
  const std::string header = "PROXY TCP4 10.1.2.3 127.0.0.1 5555 9000\r\n";
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  TChildProcess zvud = StartZvud({"--release-dir", tmp / "release", "--port", "0",
                                  "--proxy-protocol", "--proxy-from", "127.0.0.1"});
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  EXPECT_TRUE(zvud.WaitForOutput("INFO trusting PROXY headers from 127.0.0.1;", 15s))
      << zvud.Output();

  const auto firstRefusal = std::chrono::steady_clock::now();
  constexpr int kRefused = 20;
  for (int i = 0; i < kRefused; ++i) {
    test::TTestClient direct(port, {.Source = kOtherPeer});
    try {
      direct.Send(header + test::ListRequest());
    } catch (const std::system_error&) {
      // Reset before the bytes went out: refused all the same.
    }
    std::string before;
    EXPECT_TRUE(direct.ClosedByServer(15s, &before));
    EXPECT_EQ(before, "");
  }
  const auto scan = std::chrono::steady_clock::now() - firstRefusal;
  test::TTestClient balancer(port);
  balancer.Send(header);
  EXPECT_EQ(balancer.Ask(test::ListRequest()).Code, 0);
  ASSERT_TRUE(zvud.WaitForOutput("client 10.1.2.3 connected through 127.0.0.1", 15s))
      << zvud.Output();

  EXPECT_THAT(zvud.Output(), HasSubstr("WARN refused a connection from 127.0.0.2, not a "
                                       "balancer trusted to send PROXY headers"));
  const size_t allowedLines = 1 + static_cast<size_t>(scan / kRefusalLogPeriod);
  EXPECT_LE(Occurrences(zvud.Output(), "WARN refused"), allowedLines) << zvud.Output();
  EXPECT_EQ(Occurrences(zvud.Output(), "10.1.2.3"), 1u) << zvud.Output();
}

// The default trust list holds both loopback addresses, and a balancer on
// either family is trusted by it.
TEST(Zvud, TrustsProxyHeadersFromLoopbackByDefault) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--proxy-protocol"});
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  EXPECT_TRUE(zvud.WaitForOutput("INFO trusting PROXY headers from 127.0.0.0/8, ::1;", 15s))
      << zvud.Output();
  for (const bool ipv6 : {true, false}) {
    test::TTestClient balancer(port, {.IPv6 = ipv6});
    balancer.Send("PROXY TCP6 2001:db8::7 ::1 5555 9000\r\n");
    EXPECT_EQ(balancer.Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));
    ASSERT_TRUE(zvud.WaitForOutput(
        std::string("client 2001:db8::7 connected through ") + (ipv6 ? "::1" : "127.0.0.1"), 15s))
        << zvud.Output();
  }
}

// The update port listens on IPv6 as on IPv4: a client on ::1 is served and
// logged by its own address.
TEST(Zvud, AnIPv6ClientIsServed) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  TChildProcess zvud =
      StartZvud({"--release-dir", tmp / "release", "--port", "0", "--access-log", "-"});
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  test::TTestClient client(port, {.IPv6 = true});
  EXPECT_EQ(client.Ask(test::ListRequest()).Code, 0);
  EXPECT_TRUE(zvud.WaitForOutput(" ::1 1 list 0 ", 15s)) << zvud.Output();
}

void WriteSettings(const std::string& path, uint16_t port, const std::string& releasePath,
                   const std::string& extra = "") {
  std::ofstream(path) << "[ZelvaneUpgradeServer]\nServicePort=" << port
                      << "\nReleasePath=" << releasePath << "\n"
                      << extra;
}

// Out of file descriptors, the update port cannot take connections: zvud says
// so once for the burst, not once per try, and takes the waiting clients once
// descriptors are free again.
TEST(Zvud, RunningOutOfDescriptorsIsLoggedOnceAndPassesOver) {
  if (test::kSanitized) GTEST_SKIP() << "the sanitizer's runtime fails without descriptors";
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  std::vector<std::string> argv{"/usr/bin/prlimit", "--nofile=40:40"};
  for (const std::string& arg : test::ZvudArgv({"--release-dir", tmp / "release", "--port", "0"})) {
    argv.push_back(arg);
  }
  TChildProcess zvud(argv);
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  std::vector<std::unique_ptr<test::TTestClient>> clients;
  for (int i = 0; i < 45; ++i) clients.push_back(std::make_unique<test::TTestClient>(port));
  const std::string line = "WARN the update port cannot take connections: Too many open files";
  ASSERT_TRUE(zvud.WaitForOutput(line, 15s)) << zvud.Output();
  // Tries go on every 50 ms; a second line would come within the period.
  std::this_thread::sleep_for(1s);
  zvud.WaitForOutput("never", 100ms);
  const std::string& output = zvud.Output();
  EXPECT_EQ(output.find(line), output.rfind(line)) << output;
  EXPECT_THAT(output, HasSubstr("(the open-file limit is 40 descriptors)"));
  // The last client waited in the queue: it is served once others have gone.
  const std::unique_ptr<test::TTestClient> waiting = std::move(clients.back());
  clients.resize(10);
  EXPECT_EQ(waiting->Ask(test::FileRequest("a.txt")), (test::TReply{1, "abc"}));
}

TEST(Zvud, ReadsTheSettingsFileAndRestartsWithItOnSighup) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string config = tmp / "UpgradeServer.ini";
  WriteSettings(config, 0, tmp / "release", "UpgradeType=7\nAppVersion=2.0.0.5 beta\n");
  TChildProcess zvud = StartZvud({"--config", config});
  const uint16_t first = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(first, 0) << zvud.Output();
  // Open across the restart: zvud closes it, and keeps serving port 0 as the
  // socket it had, so the port stays.
  test::TTestClient client(first);
  EXPECT_THAT(client.Ask(test::ListRequest()).Body, testing::StartsWith("1,2.0.0.5\r\n"));

  WriteSettings(config, 0, tmp / "release");
  zvud.Signal(SIGHUP);
  const uint16_t second = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(second, 0) << zvud.Output();
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(second, first);
  EXPECT_THAT(test::TTestClient(second).Ask(test::ListRequest()).Body,
              testing::StartsWith("0,0.0.0.0\r\n"));

  zvud.Signal(SIGTERM);
  EXPECT_EQ(zvud.Wait(10s), 0);
}

// A rebuild of folder A is still reading a large file when SIGHUP hands over
// folder B: B's list is published and A's never comes back.
TEST(Zvud, SighupDuringARebuildLeavesTheNewFolderPublished) {
  test::TTempFolder tmp;
  tmp.Write("A/a.txt", "from A");
  tmp.Write("B/b.txt", "from B");
  const std::string huge = tmp.Write("huge.bin", "");
  ASSERT_EQ(truncate(huge.c_str(), int64_t{64} << 30), 0);  // sparse: seconds to digest
  const std::string config = tmp / "UpgradeServer.ini";
  WriteSettings(config, 0, tmp / "A");
  TChildProcess zvud = StartZvud({"--config", config});
  ASSERT_NE(test::NextPublishedPort(zvud, 10s), 0) << zvud.Output();
  std::filesystem::rename(huge, tmp / "A/huge.bin");
  ASSERT_TRUE(test::WaitFor([&] { return test::HoldsOpen(zvud.Pid(), tmp / "A/huge.bin"); }, 10s))
      << zvud.Output();

  WriteSettings(config, 0, tmp / "B");
  zvud.Signal(SIGHUP);
  ASSERT_TRUE(zvud.WaitForOutput("publishing " + tmp / "B", 10s)) << zvud.Output();
  const uint16_t port = test::NextPublishedPort(zvud, 10s);  // B's: A's never publishes
  ASSERT_NE(port, 0) << zvud.Output();
  EXPECT_TRUE(test::WaitFor([&] { return !test::HoldsOpen(zvud.Pid(), tmp / "A/huge.bin"); }, 5s));
  const std::string list = test::TTestClient(port).Ask(test::ListRequest()).Body;
  EXPECT_THAT(list, HasSubstr("b.txt|6|"));
  EXPECT_THAT(list, testing::Not(HasSubstr("a.txt|")));
  zvud.Signal(SIGTERM);
  EXPECT_EQ(zvud.Wait(10s), 0);
  EXPECT_THAT(zvud.Output(), testing::Not(HasSubstr("rebuilt")));
}

TEST(Zvud, CommandLineOverridesTheSettingsFile) {
  test::TTempFolder tmp;
  tmp.MakeFolder("release");
  const std::string config = tmp / "UpgradeServer.ini";
  // Busy: were the file's port used, the start would fail.
  const test::THeldPort filePort(test::TPortHold::Busy);
  WriteSettings(config, filePort.Port(), tmp / "release", "AppVersion=1.2.3.4\n");
  TChildProcess zvud = StartZvud({"--config", config, "--port", "0", "--app-version", "9.8.7.6"});
  const uint16_t port = test::NextPublishedPort(zvud, 10s);
  ASSERT_NE(port, 0) << zvud.Output();
  EXPECT_THAT(test::TTestClient(port).Ask(test::ListRequest()).Body,
              testing::StartsWith("0,9.8.7.6\r\n"));
}

// A settings file named and not there starts on the defaults, and says so: a
// mistyped path would otherwise go unseen.
TEST(Zvud, AMissingSettingsFileIsLogged) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  const std::string missing = tmp / "missing.ini";
  TChildProcess zvud =
      StartZvud({"--config", missing, "--release-dir", tmp / "release", "--port", "0"});
  ASSERT_NE(test::NextPublishedPort(zvud, 10s), 0) << zvud.Output();
  EXPECT_THAT(zvud.Output(), HasSubstr("WARN settings file " + missing +
                                       " not found: starting on the defaults and the "
                                       "command line"));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Zvud, StoredVersionWithTooFewPartsExitsOne) {
  test::TTempFolder tmp;
  tmp.MakeFolder("release");
  const std::string config = tmp / "UpgradeServer.ini";
  WriteSettings(config, 0, tmp / "release", "AppVersion=1.2.3\n");
  TChildProcess zvud = StartZvud({"--config", config});
  EXPECT_EQ(zvud.Wait(10s), 1);
  EXPECT_THAT(zvud.Output(), HasSubstr("List index out of bounds (3)"));
}

}  // namespace
}  // namespace zv
