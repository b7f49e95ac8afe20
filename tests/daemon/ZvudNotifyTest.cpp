// zvud under a service manager: what it tells the socket NOTIFY_SOCKET names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "fs/FileDescriptor.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/ZvudLog.h"
#include "support/ZvudProcess.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// The service manager's end: a datagram socket bound to a path, as systemd's is.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& path)
      : Sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), Path(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!Sock.Valid() ||
        bind(Sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notify socket " + path);
    }
  }
  const std::string& Name() const { return Path; }

  // The next notice, or nullopt when none comes within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd waiter{Sock.Get(), POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::array<char, 4096> datagram{};
    const ssize_t got = recv(Sock.Get(), datagram.data(), datagram.size(), 0);
    if (got < 0) return std::nullopt;
    return std::string(datagram.data(), static_cast<size_t>(got));
  }

 private:
  TFileDescriptor Sock;
  std::string Path;
};

// An environment variable set for as long as the object lives: long enough for a
// child's start, which copies the environment.
class TEnvironmentVariable {
 public:
  TEnvironmentVariable(const char* name, const std::string& value) : Name(name) {
    setenv(name, value.c_str(), 1);
  }
  ~TEnvironmentVariable() { unsetenv(Name); }
  TEnvironmentVariable(const TEnvironmentVariable&) = delete;
  TEnvironmentVariable& operator=(const TEnvironmentVariable&) = delete;

 private:
  const char* Name;
};

test::TChildProcess StartNotifyingZvud(const std::string& notifySocket, const std::string& config) {
  const TEnvironmentVariable variable("NOTIFY_SOCKET", notifySocket);
  return test::StartZvud({"--config", config});
}

void WriteSettings(const test::TTempFolder& tmp, const std::string& folder) {
  tmp.Write("UpgradeServer.ini",
            "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" + tmp / folder + "\n");
}

// The first list is built from a large file, so a notice sent before the build
// and the listen would come while the port still refuses; each READY=1 must find
// the list of its own folder served.
TEST(ZvudNotify, ReadyOnlyOnceServingThenReloadingReadyAndStopping) {
  test::TTempFolder tmp;
  const std::string big = tmp.Write("first/big.bin", "");
  ASSERT_EQ(truncate(big.c_str(), int64_t{128} << 20), 0);
  tmp.Write("second/small.txt", "abc");
  WriteSettings(tmp, "first");
  TNotifySocket manager(tmp / "notify");
  test::TChildProcess zvud = StartNotifyingZvud(manager.Name(), tmp / "UpgradeServer.ini");

  const std::optional<std::string> ready = manager.Next(30s);
  ASSERT_TRUE(ready) << zvud.Output();
  EXPECT_THAT(*ready, StartsWith("READY=1\n"));
  const uint16_t firstPort = test::NextPublishedPort(zvud, 1s);
  ASSERT_NE(firstPort, 0) << zvud.Output();
  EXPECT_THAT(*ready, HasSubstr("STATUS=publishing " + tmp / "first" +
                                ": 1 files, 134217728 bytes, port " + std::to_string(firstPort)));
  test::TTestClient first(firstPort);
  EXPECT_THAT(first.Ask(test::ListRequest()).Body, HasSubstr("big.bin|134217728|"));

  WriteSettings(tmp, "second");
  zvud.Signal(SIGHUP);
  const std::optional<std::string> reloading = manager.Next(15s);
  ASSERT_TRUE(reloading) << zvud.Output();
  EXPECT_THAT(*reloading, StartsWith("RELOADING=1\nMONOTONIC_USEC="));
  const std::optional<std::string> readyAgain = manager.Next(15s);
  ASSERT_TRUE(readyAgain) << zvud.Output();
  EXPECT_THAT(*readyAgain, StartsWith("READY=1\n"));
  const uint16_t secondPort = test::NextPublishedPort(zvud, 1s);
  ASSERT_NE(secondPort, 0) << zvud.Output();
  EXPECT_THAT(*readyAgain, HasSubstr(": 1 files, 3 bytes, port " + std::to_string(secondPort)));
  test::TTestClient second(secondPort);
  EXPECT_THAT(second.Ask(test::ListRequest()).Body, HasSubstr("small.txt|3|"));

  zvud.Signal(SIGTERM);
  const std::optional<std::string> stopping = manager.Next(15s);
  ASSERT_TRUE(stopping) << zvud.Output();
  EXPECT_THAT(*stopping, StartsWith("STOPPING=1"));
  EXPECT_EQ(zvud.Wait(15s), 0) << zvud.Output();
  EXPECT_EQ(manager.Next(100ms), std::nullopt);
}

// A reload whose settings are wrong still ends the reload, or systemd would
// wait for it until its timeout; the status says why nothing is served.
TEST(ZvudNotify, AFailedReloadEndsTheReload) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  WriteSettings(tmp, "release");
  TNotifySocket manager(tmp / "notify");
  test::TChildProcess zvud = StartNotifyingZvud(manager.Name(), tmp / "UpgradeServer.ini");
  const std::optional<std::string> ready = manager.Next(15s);
  ASSERT_TRUE(ready) << zvud.Output();

  WriteSettings(tmp, "missing");
  zvud.Signal(SIGHUP);
  const std::optional<std::string> reloading = manager.Next(15s);
  ASSERT_TRUE(reloading) << zvud.Output();
  EXPECT_THAT(*reloading, StartsWith("RELOADING=1"));
  const std::optional<std::string> ended = manager.Next(15s);
  ASSERT_TRUE(ended) << zvud.Output();
  EXPECT_THAT(*ended, StartsWith("READY=1\nSTATUS=the reload failed"));

  zvud.Signal(SIGTERM);
  EXPECT_EQ(zvud.Wait(15s), 0) << zvud.Output();
}

// Without NOTIFY_SOCKET, or with one nobody listens on, zvud serves as before.
TEST(ZvudNotify, ANoticeNobodyReceivesIsOnlyLogged) {
  test::TTempFolder tmp;
  tmp.Write("release/a.txt", "abc");
  WriteSettings(tmp, "release");
  test::TChildProcess zvud = StartNotifyingZvud(tmp / "nobody-listens", tmp / "UpgradeServer.ini");
  const uint16_t port = test::NextPublishedPort(zvud, 15s);
  ASSERT_NE(port, 0) << zvud.Output();
  EXPECT_TRUE(zvud.WaitForOutput("the service manager cannot be told \"READY=1\"", 15s))
      << zvud.Output();
  test::TTestClient client(port);
  EXPECT_THAT(client.Ask(test::ListRequest()).Body, HasSubstr("a.txt|3|"));
  zvud.Signal(SIGTERM);
  EXPECT_EQ(zvud.Wait(15s), 0) << zvud.Output();
}

}  // namespace
}  // namespace zv
