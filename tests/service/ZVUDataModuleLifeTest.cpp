// Starting and stopping the service, with real ports on 127.0.0.1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "protocol/UpdateProtocol.h"
#include "service/ZVUDataModuleUnit.h"
#include "support/HeldPort.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Unprivileged.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using test::Listening;
using test::THeldPort;
using test::TPortHold;
using test::TTestClient;

const std::string kStarted = "服务启动成功.";
const std::string kStopped = "服务已停止.";

std::string PortTaken(int port) { return "TCP端口" + std::to_string(port) + "被其它应用程序占用."; }

// The modules here are started on port 0, where the system chooses (see
// AcceptPortZero): a port probed as free could be taken by a test running at the
// same time before the module listens on it.

TEST(ServiceLife, BusyPortFailsAndAnotherPortWorks) {
  TZVUDataModule module;
  module.AcceptPortZero(true);
  const THeldPort blocker(TPortHold::Busy);  // another program's server
  const uint16_t busy = blocker.Port();
  EXPECT_FALSE(module.StartService(busy));
  EXPECT_EQ(module.StatusText(), PortTaken(busy));
  EXPECT_EQ(module.ListeningPort(), 0);

  EXPECT_TRUE(module.StartService(0));
  EXPECT_EQ(module.StatusText(), kStarted);
  EXPECT_TRUE(Listening(module.ListeningPort()));
}

TEST(ServiceLife, PortsOutsideTheRangeAreRefused) {
  TZVUDataModule module;
  for (int port : {0, -1, 65536, 70000}) {
    EXPECT_FALSE(module.StartService(port)) << port;
    EXPECT_EQ(module.StatusText(),
              "TCP端口" + std::to_string(port) + "无法监听: Invalid argument.");
    EXPECT_EQ(module.ListenError(), EINVAL);
  }
}

// Each reason a port cannot be had has a text of its own; only a port in use
// reads as taken by another program.
TEST(ServiceLife, ListenFailuresSayWhy) {
  const THeldPort busy(TPortHold::Busy);
  const std::string busyOutcome = [&] {
    TZVUDataModule module;
    module.StartService(busy.Port());
    return module.StatusText() + " " + std::to_string(module.ListenError());
  }();
  EXPECT_EQ(busyOutcome, PortTaken(busy.Port()) + " " + std::to_string(EADDRINUSE));

  // Below 1024 an ordinary user may not listen.
  const std::string deniedOutcome = test::RunUnprivileged([] {
    TZVUDataModule module;
    const bool started = module.StartService(1023);
    return std::to_string(started) + " " + module.StatusText() + " " +
           std::to_string(module.ListenError());
  });
  EXPECT_EQ(deniedOutcome, "0 TCP端口1023无权监听: Permission denied. " + std::to_string(EACCES));
}

TEST(ServiceLife, StopThenStartOnAnotherPort) {
  TZVUDataModule module;
  module.AcceptPortZero(true);
  ASSERT_TRUE(module.StartService(0));
  const uint16_t first = module.ListeningPort();
  module.StopService();
  EXPECT_EQ(module.StatusText(), kStopped);
  EXPECT_FALSE(Listening(first));

  // Held, so that the system cannot choose the first port again.
  const THeldPort firstHeld(TPortHold::Refusing, first);
  ASSERT_TRUE(module.StartService(0));
  const uint16_t second = module.ListeningPort();
  EXPECT_NE(second, first);
  EXPECT_TRUE(Listening(second));
  EXPECT_FALSE(Listening(first));
  // Stopped and started again on the same port at once: old connections in
  // TIME_WAIT do not hold the port.
  { TTestClient client(second); }
  module.StopService();
  EXPECT_TRUE(module.StartService(second)) << module.StatusText();
}

// A start while the service runs is a stop and a start: the new port and the
// new settings hold, and a port that cannot be had leaves the service stopped.
TEST(ServiceLife, StartWhileListeningStopsFirstAndTakesTheNewSettings) {
  TZVUDataModule module;
  module.AcceptPortZero(true);
  module.SetFileList("0,0.0.0.0\r\n");
  ASSERT_TRUE(module.StartService(0));
  TTestClient client(module.ListeningPort());
  EXPECT_EQ(client.Ask(test::ListRequest()).Code, rspFileList);

  const THeldPort busy(TPortHold::Busy);
  EXPECT_FALSE(module.StartService(busy.Port()));
  EXPECT_EQ(module.StatusText(), PortTaken(busy.Port()));
  EXPECT_EQ(module.ListeningPort(), 0);
  EXPECT_TRUE(client.ClosedByServer());

  ASSERT_TRUE(module.StartService({.Port = 0, .ProxyProtocol = true}));
  EXPECT_EQ(module.StatusText(), kStarted);
  // This run wants a PROXY header first: a bare request ends the connection.
  TTestClient bare(module.ListeningPort());
  bare.Send(test::ListRequest());
  std::string received;
  EXPECT_TRUE(bare.ClosedByServer(5s, &received));
  EXPECT_EQ(received, "");
}

TEST(ServiceLife, StopClosesIdleClients) {
  TZVUDataModule module;
  module.AcceptPortZero(true);
  module.SetFileList("0,0.0.0.0\r\n");
  ASSERT_TRUE(module.StartService(0));
  const uint16_t port = module.ListeningPort();
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TTestClient>(port));
    EXPECT_EQ(clients.back()->Ask(test::ListRequest()).Code, rspFileList);
  }
  module.StopService();
  EXPECT_EQ(module.StatusText(), kStopped);
  for (auto& client : clients) EXPECT_TRUE(client->ClosedByServer());
  module.StopService();
  EXPECT_EQ(module.StatusText(), kStopped);
}

TEST(ServiceLife, DestroyedWhileClientsWait) {
  auto module = std::make_unique<TZVUDataModule>();
  module->AcceptPortZero(true);
  ASSERT_TRUE(module->StartService(0));
  const uint16_t port = module->ListeningPort();
  TTestClient waiting(port);
  TTestClient halfway(port);
  halfway.Send("\x00\x00\x00\x09\x01"s);  // a request that never completes
  module.reset();
  EXPECT_TRUE(waiting.ClosedByServer());
  EXPECT_TRUE(halfway.ClosedByServer());
}

// Whether this process has `path` open.
bool HoldsOpen(const std::string& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

TEST(ServiceLife, DestroyedWhileARebuildRuns) {
  test::TTempFolder tmp;
  const std::string release = tmp.MakeFolder("release");
  auto module = std::make_unique<TZVUDataModule>(50ms);
  module->AcceptPortZero(true);
  module->SetSettings({"1.0.0.0", release, utSmartFile});
  ASSERT_TRUE(module->StartService(0));
  // Sparse: costs no disk, but its digest reads 16 GiB of zeros, tens of seconds.
  const std::string huge = tmp.Write("release/huge.bin", "");
  ASSERT_EQ(truncate(huge.c_str(), int64_t{16} << 30), 0);
  ASSERT_TRUE(test::WaitFor([&] { return HoldsOpen(huge); }, 10s));
  const auto started = std::chrono::steady_clock::now();
  module.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(HoldsOpen(huge));
}

}  // namespace
}  // namespace zv
