// Clients that read slowly, never, or as fast as they can: none of them may hold
// the service or a stop up.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ServedFolder.h"
#include "protocol/UpdateProtocol.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// A client that asks for a file and never reads: its receive buffer is kept
// small, so the server's send stalls soon.
TFileDescriptor StalledReader(uint16_t port, const std::string& name) {
  TFileDescriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect");
  }
  const std::string request = FileRequestFrame(name);
  if (send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    throw std::runtime_error("send");
  }
  return fd;
}

// Reads whatever comes, as fast as it can, until the server closes.
void ReadUntilClosed(int fd) {
  std::vector<char> buffer(1 << 20);
  while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
  }
}

class SlowClients : public testing::Test {
 protected:
  void SetUp() override {
    Tmp.Write("release/small.txt", "small");
    const std::string large = Tmp.Write("release/large.bin", "");
    ASSERT_EQ(truncate(large.c_str(), int64_t{512} << 20), 0);
  }

  uint16_t Start(std::chrono::milliseconds sendTimeout) {
    const TStartOutcome outcome = Served.Start(Tmp / "release", sendTimeout);
    EXPECT_EQ(outcome.Result, TStartOutcome::TResult::Started) << outcome.Text;
    return Served.Port();
  }

  test::TTempFolder Tmp;
  test::TServedFolder Served;
  TZVUDataModule& Module = Served.Module;
};

TEST_F(SlowClients, AReplyThatMakesNoProgressEndsItsConnectionAnIdleOneStays) {
  const uint16_t port = Start(2s);
  test::TTestClient idle(port);
  const TFileDescriptor stalled = StalledReader(port, "large.bin");
  ASSERT_TRUE(test::WaitFor([&] { return Module.ConnectionCount() == 2; }, 5s));
  EXPECT_TRUE(test::WaitFor([&] { return Module.ConnectionCount() == 1; }, 5s));
  EXPECT_EQ(idle.Ask(FileRequestFrame("small.txt")), (test::TReply{rspFileData, "small"}));
}

// A request must be whole within the request time-out from its first byte,
// however it trickles in; waiting for a request that has not begun is not timed.
TEST_F(SlowClients, ARequestBegunMustBeWholeInTimeWaitingForOneIsUntimed) {
  TStartRequest request = test::TServedFolder::Request(Tmp / "release");
  request.Service.RequestTimeout = 500ms;
  ASSERT_EQ(Served.Control.Start(request).Result, TStartOutcome::TResult::Started);
  const uint16_t port = Served.Port();
  test::TTestClient idle(port);
  test::TTestClient between(port);
  ASSERT_EQ(between.Ask(FileRequestFrame("small.txt")), (test::TReply{rspFileData, "small"}));

  const std::string frame = FileRequestFrame("small.txt");
  const TFileDescriptor stopped = ConnectLoopback(port, {});
  ASSERT_GT(send(stopped.Get(), frame.data(), frame.size() - 1, MSG_NOSIGNAL), 0);
  // One byte every 100 ms: each comes well within the time-out, the whole
  // request never does.
  const TFileDescriptor trickling = ConnectLoopback(port, {});
  const auto ended = [](const TFileDescriptor& connection) {
    char byte = 0;
    const ssize_t got = recv(connection.Get(), &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  size_t sent = 0;
  for (; sent < frame.size() - 1 && !ended(trickling); ++sent) {
    ASSERT_EQ(send(trickling.Get(), frame.data() + sent, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(sent, frame.size() - 1);
  EXPECT_TRUE(test::WaitFor([&] { return ended(stopped) && ended(trickling); }, 5s));
  // Both idle ones waited longer than the time-out, the second between requests.
  EXPECT_EQ(idle.Ask(FileRequestFrame("small.txt")), (test::TReply{rspFileData, "small"}));
  EXPECT_EQ(between.Ask(FileRequestFrame("small.txt")), (test::TReply{rspFileData, "small"}));
}

// Clients that read part of a large file and go away, half of them with a reset:
// each ends its own connection only, never the process (a write to a closed
// connection raises SIGPIPE unless it is ignored).
TEST_F(SlowClients, AbortedDownloadsEndOnlyTheirConnections) {
  const uint16_t port = Start(TTcpServer::kDefaultSendTimeout);
  for (int i = 0; i < 60; ++i) {
    const TFileDescriptor fd = ConnectLoopback(port, {});
    const std::string request = FileRequestFrame("large.bin");
    ASSERT_GT(send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL), 0);
    std::vector<char> part(256 * 1024);
    ASSERT_GT(recv(fd.Get(), part.data(), part.size(), MSG_WAITALL), 0);
    if (i % 2 == 1) {
      const linger reset{1, 0};  // close with RST instead of FIN
      setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }
  EXPECT_TRUE(test::WaitFor([&] { return Module.ConnectionCount() == 0; }, 10s));
  test::TTestClient client(port);
  EXPECT_EQ(client.Ask(FileRequestFrame("small.txt")), (test::TReply{rspFileData, "small"}));
}

TEST_F(SlowClients, StopReturnsWhileFastDownloadsAndAStalledReaderRun) {
  const uint16_t port = Start(TTcpServer::kDefaultSendTimeout);
  std::vector<std::jthread> downloads;
  std::atomic<int> reading{0};
  for (int i = 0; i < 2; ++i) {
    downloads.emplace_back([port, &reading] {
      const TFileDescriptor fd = ConnectLoopback(port, {});
      const std::string request = FileRequestFrame("large.bin");
      send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
      ++reading;
      ReadUntilClosed(fd.Get());
    });
  }
  const TFileDescriptor stalled = StalledReader(port, "large.bin");
  ASSERT_TRUE(test::WaitFor([&] { return reading == 2 && Module.ConnectionCount() == 3; }, 5s));

  const auto before = std::chrono::steady_clock::now();
  Served.Control.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
  EXPECT_EQ(Module.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace zv
