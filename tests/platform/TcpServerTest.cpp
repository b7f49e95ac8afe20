/*
 * Runs a real TTcpServer on the loopback address and talks to it through test clients. The server
 * calls a coroutine handler again and again for each connection, and the handler keeps its state
 * between calls in the connection's Data. The tests cover this stepping, the keep-alive options of
 * accepted sockets, many clients at once, and a stop that runs out of time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <future>

#include "platform/TcpKeepAlive.h"
#include "platform/TcpServer.h"
#include "support/TestClient.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

class TPeerRecord final : public TConnectionData {
 public:
  explicit TPeerRecord(std::string peer) : Peer(std::move(peer)) {}
  std::string Peer;
};

// Prepares at the first call, then echoes one received byte per call.
asio::awaitable<void> EchoHandler(TTcpConnection& connection) {
  // Data is empty only before the first call has prepared it, so it tells the two kinds of step
  // apart. Later calls cast it back to TPeerRecord, which holds because nothing else is stored
  // there.
  if (!connection.Data) {
    connection.Data = std::make_unique<TPeerRecord>(connection.PeerIP());
    co_return;
  }
  while (connection.Input().empty()) co_await connection.ReadMore();
  // The byte is copied before Consume drops it from the input. The reply is a local of the
  // coroutine, so it outlives the write, as asio::buffer only refers to it.
  const std::string reply = std::string(connection.Input().substr(0, 1)) +
                            static_cast<TPeerRecord&>(*connection.Data).Peer;
  connection.Consume(1);
  co_await asio::async_write(connection.Socket(), asio::buffer(reply), asio::use_awaitable);
}

TEST(TcpServer, CallsTheHandlerOncePerStepWithItsConnectionData) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  // Port 0 lets the system pick a free port, which ListeningPort then reports.
  server.SetPort(0);
  server.SetActive(true);
  test::TTestClient client(server.ListeningPort());
  client.Send("ab");
  // Two bytes sent together take two handler calls, each answering with the byte and the nine
  // characters of the address: 20 in all.
  EXPECT_EQ(client.Read(20), "a127.0.0.1b127.0.0.1");
  EXPECT_EQ(server.ConnectionCount(), 1u);
  server.SetActive(false);
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

std::vector<int> KeepAliveOptions(int fd) {
  const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                         {IPPROTO_TCP, TCP_KEEPIDLE},
                                         {IPPROTO_TCP, TCP_KEEPINTVL},
                                         {IPPROTO_TCP, TCP_KEEPCNT}};
  std::vector<int> values;
  for (const auto& [level, name] : options) {
    // If getsockopt fails, the value stays 0 and matches none of the expected numbers.
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(fd, level, name, &value, &size);
    values.push_back(value);
  }
  return values;
}

TEST(TcpKeepAlive, ProbesAfterFifteenSecondsThenEveryThree) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  SetTcpKeepAlive(fd);
  EXPECT_THAT(KeepAliveOptions(fd), testing::ElementsAre(1, 15, 3, 10));
  close(fd);
}

TEST(TcpServer, AcceptedConnectionsHaveKeepAlive) {
  TTcpServer server;
  std::promise<std::vector<int>> seen;
  std::atomic<bool> reported{false};
  server.SetOnExecute([&](TTcpConnection& connection) -> asio::awaitable<void> {
    // A promise can be set only once, and a second set_value would throw, so the flag lets just
    // the first call report.
    if (!reported.exchange(true))
      seen.set_value(KeepAliveOptions(connection.Socket().native_handle()));
    connection.Disconnect();
    co_return;
  });
  server.SetActive(true);
  test::TTestClient client(server.ListeningPort());
  auto values = seen.get_future();
  // The limited wait makes a handler that is never called fail the test instead of hanging it.
  ASSERT_EQ(values.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(values.get(), testing::ElementsAre(1, 15, 3, 10));
}

TEST(TcpServer, ManyConnectionsOnAFewThreads) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  server.SetActive(true);
  std::vector<std::unique_ptr<test::TTestClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<test::TTestClient>(server.ListeningPort()));
  }
  // All 64 connections are open before the first byte is sent, and all bytes are sent before the
  // first reply is read.
  for (auto& client : clients) client->Send("x");
  for (auto& client : clients) EXPECT_EQ(client->Read(10), "x127.0.0.1");
}

// A handler that ignores the closing of its connection holds the stop for the whole
// wait; the stop then fails, and the server is inactive all the same.
TEST(TcpServer, StopGivesUpOnHandlersThatNeverEnd) {
  TTcpServer server;
  std::atomic<bool> entered{false};
  server.SetOnExecute([&](TTcpConnection&) -> asio::awaitable<void> {
    entered = true;
    // The timer has no tie to the socket, so closing the connection does not wake the handler.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
  });
  server.SetActive(true);
  test::TTestClient client(server.ListeningPort());
  while (!entered) std::this_thread::yield();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(server.SetActive(false), std::runtime_error);
  EXPECT_GE(std::chrono::steady_clock::now() - started, TTcpServer::kTerminateWaitTime);
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(client.ClosedByServer());
  // A failed stop must not block a new start with another handler.
  server.SetOnExecute(EchoHandler);
  server.SetActive(true);
  EXPECT_TRUE(test::Listening(server.ListeningPort()));
}

}  // namespace
}  // namespace zv
