/*
 * Runs a real TTcpServer on loopback and talks to it through test clients. In most tests
 * EchoHandler answers each input byte with that byte and the peer address it stored on its first
 * call, so one reply shows both which bytes reached the handler and whom the server took for the
 * client. The tests cover PROXY headers and the peers allowed to send them, keep-alive, stopping
 * with waits still open, and activating again, with or without a kept listening socket. The port
 * is read from the server after Activate, and whatever server threads change is awaited with a
 * time limit or guarded by a lock or an atomic.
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
#include <mutex>

#include "net/TcpKeepAlive.h"
#include "net/TcpServer.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// Keeps the address as it was at the first call, so a later reply that shows it proves that Data
// outlived the call that set it.
class TPeerRecord final : public TConnectionData {
 public:
  explicit TPeerRecord(std::string peer) : Peer(std::move(peer)) {}
  std::string Peer;
};

// Prepares at the first call, then echoes one received byte per call.
asio::awaitable<void> EchoHandler(TTcpConnection& connection) {
  // Returning without reading or writing is a full step: the server calls again, and that call
  // finds Data set. The cast further down relies on this, since only a TPeerRecord is ever stored
  // here.
  if (!connection.Data) {
    connection.Data = std::make_unique<TPeerRecord>(connection.PeerIP());
    co_return;
  }
  while (connection.Input().empty()) co_await connection.ReadMore();
  // The byte is copied into reply before Consume drops it from the input. As a local of the
  // coroutine, reply also lives until the awaited write has finished, which the buffer needs.
  const std::string reply = std::string(connection.Input().substr(0, 1)) +
                            static_cast<TPeerRecord&>(*connection.Data).Peer;
  connection.Consume(1);
  co_await asio::async_write(connection.Socket(), asio::buffer(reply), asio::use_awaitable);
}

TEST(TcpServer, CallsTheHandlerOncePerStepWithItsConnectionData) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  server.Activate({});
  test::TTestClient client(server.ListeningPort());
  client.Send("ab");
  EXPECT_EQ(client.Read(20), "a127.0.0.1b127.0.0.1");
  EXPECT_EQ(server.ConnectionCount(), 1u);
  server.Deactivate();
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

// One socket takes both families; an IPv4 client keeps its dotted address.
TEST(TcpServer, IPv6AndIPv4ClientsAreServedOnOnePort) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  server.Activate({});
  test::TTestClient v6(server.ListeningPort(), {.IPv6 = true});
  test::TTestClient v4(server.ListeningPort(), {.Source = 0x7F000002});
  v6.Send("a");
  v4.Send("b");
  EXPECT_EQ(v6.Read(4), "a::1");
  EXPECT_EQ(v4.Read(10), "b127.0.0.2");
}

TEST(TcpServer, ProxyHeaderNamesTheClientAndLeavesTheRestToTheHandler) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  server.Activate({.ProxyProtocol = true});
  // A v2 LOCAL header without a block: 12 signature bytes, 0x20 for version 2 and LOCAL, family 0
  // and length 0. The explicit length of 16 keeps the NUL bytes.
  const std::string localV2("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x20\x00\x00\x00", 16);
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;  // sent one after the other
    std::string Echo;
  };
  const Case cases[] = {
      {"header and input in one piece",
       {"PROXY TCP4 10.1.2.3 127.0.0.1 5555 9000\r\nab"},
       "a10.1.2.3b10.1.2.3"},
      {"header in pieces",
       {"PROX", "Y TCP6 2001:db8::5 ::1 1 2\r", "\n", "ab"},
       "a2001:db8::5b2001:db8::5"},
      {"LOCAL keeps the socket's address", {localV2 + "ab"}, "a127.0.0.1b127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTestClient client(server.ListeningPort());
    // TCP keeps no message borders, so pieces may arrive joined or apart. The reply has to be the
    // same either way, even with the line end split between CR and LF.
    for (const std::string& piece : c.Pieces) client.Send(piece);
    EXPECT_EQ(client.Read(c.Echo.size()), c.Echo);
  }
}

TEST(TcpServer, ConnectionWithoutAProxyHeaderIsClosedUnanswered) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  // The short timeout is for the last two rows, which send nothing wrong and can only be closed by
  // running out of time. The client waits up to 15 seconds, far longer than that.
  server.Activate({.ProxyProtocol = true, .ProxyHeaderTimeout = 500ms});
  struct Case {
    const char* Name;
    std::string Sent;
  };
  const Case cases[] = {
      {"no header", std::string("\x00\x00\x00\x00", 4)},
      {"a malformed header", "PROXY TCP4 10.1.2.3 127.0.0.1 65536 9000\r\nab"},
      {"a line longer than any header", "PROXY UNKNOWN " + std::string(200, 'x')},
      {"a header cut short, then silence", "PROXY TCP4 10.1.2.3"},
      {"silence", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTestClient client(server.ListeningPort());
    if (!c.Sent.empty()) client.Send(c.Sent);
    std::string before;
    EXPECT_TRUE(client.ClosedByServer(15s, &before));
    EXPECT_EQ(before, "");
  }
  // The count is polled because the server may still be finishing a connection when its client
  // already sees the close.
  EXPECT_TRUE(test::WaitFor([&] { return server.ConnectionCount() == 0; }, 15s));
}

// Only a trusted balancer may name the client: a peer that reaches the port
// directly is refused before a byte is read, however good its header.
TEST(TcpServer, ProxyHeadersComeOnlyFromTrustedPeers) {
  constexpr uint32_t kTrusted = 0x7F000001;  // 127.0.0.1
  constexpr uint32_t kOther = 0x7F000002;    // 127.0.0.2
  const std::string header = "PROXY TCP4 10.1.2.3 127.0.0.1 5555 9000\r\n";
  struct Case {
    const char* Name;
    bool ProxyProtocol;
    uint32_t Source;
    std::string Echo;  // empty: closed with nothing sent
  };
  // The last row has the header switched off, so its first letter P is plain input and is echoed
  // with the socket's own address. Its trusted list is set as well but must have no effect.
  const Case cases[] = {
      {"a trusted peer's header names the client", true, kTrusted, "a10.1.2.3b10.1.2.3"},
      {"another peer is refused, header or not", true, kOther, ""},
      {"without the PROXY protocol anyone may connect", false, kOther, "P127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTcpServer server;
    server.SetOnExecute(EchoHandler);
    // The callback and the test body both use refused, from different threads, so each access
    // takes the lock.
    std::mutex lock;
    std::vector<std::string> refused;
    server.SetOnRefused([&](const std::string& peer) {
      std::lock_guard guard(lock);
      refused.push_back(peer);
    });
    server.Activate(
        {.ProxyProtocol = c.ProxyProtocol, .TrustedProxies = ParseAddressPrefixes("127.0.0.1")});
    test::TTestClient client(server.ListeningPort(), {.Source = c.Source});
    try {
      client.Send(header + "ab");
    } catch (const std::system_error&) {
      // Reset before the bytes went out: the server may refuse at once.
    }
    if (!c.Echo.empty()) {
      EXPECT_EQ(client.Read(c.Echo.size()), c.Echo);
      std::lock_guard guard(lock);
      EXPECT_TRUE(refused.empty());
      continue;
    }
    std::string before;
    EXPECT_TRUE(client.ClosedByServer(15s, &before));
    EXPECT_EQ(before, "");
    EXPECT_EQ(server.ConnectionCount(), 0u);
    // The handler hears of it just after the socket has gone.
    EXPECT_TRUE(test::WaitFor(
        [&] {
          std::lock_guard guard(lock);
          return refused == std::vector<std::string>{"127.0.0.2"};
        },
        15s));
  }
}

TEST(TcpServer, StopEndsAWaitForAProxyHeader) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  // With an hour to wait, the timeout cannot be what ends the connection; only the stop can.
  server.Activate({.ProxyProtocol = true, .ProxyHeaderTimeout = 1h});
  test::TTestClient client(server.ListeningPort());
  client.Send("PROXY ");
  // A connection counts while its header is still awaited. Waiting for the count makes sure that
  // the stop meets an open connection and not one still in the queue.
  EXPECT_TRUE(test::WaitFor([&] { return server.ConnectionCount() == 1; }, 15s));
  server.Deactivate();  // raises if the wait held the stop up
  EXPECT_TRUE(client.ClosedByServer());
}

// Off, the first bytes are the handler's whatever they are.
TEST(TcpServer, WithoutProxyProtocolAHeaderIsInput) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  server.Activate({});
  test::TTestClient client(server.ListeningPort());
  client.Send("PROXY TCP4 10.1.2.3 127.0.0.1 5555 9000\r\n");
  EXPECT_EQ(client.Read(10), "P127.0.0.1");
}

// Returns the on/off flag, the idle time, the interval and the probe count, in that order. An
// option that cannot be read stays 0 and so fails the comparison in the tests.
std::vector<int> KeepAliveOptions(int fd) {
  const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                         {IPPROTO_TCP, TCP_KEEPIDLE},
                                         {IPPROTO_TCP, TCP_KEEPINTVL},
                                         {IPPROTO_TCP, TCP_KEEPCNT}};
  std::vector<int> values;
  for (const auto& [level, name] : options) {
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(fd, level, name, &value, &size);
    values.push_back(value);
  }
  return values;
}

// With these values a silent peer is given up after about 15 + 10 * 3 = 45 seconds. The plain
// socket tests the helper alone; the next test checks that the server applies it.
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
    // A promise takes only one value and a second set_value would throw, so the exchange lets just
    // the first call report.
    if (!reported.exchange(true))
      seen.set_value(KeepAliveOptions(connection.Socket().native_handle()));
    connection.Disconnect();
    // Makes the lambda a coroutine; it awaits nothing else that would.
    co_return;
  });
  server.Activate({});
  test::TTestClient client(server.ListeningPort());
  auto values = seen.get_future();
  ASSERT_EQ(values.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(values.get(), testing::ElementsAre(1, 15, 3, 10));
}

TEST(TcpServer, ManyConnectionsOnAFewThreads) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  server.Activate({});
  std::vector<std::unique_ptr<test::TTestClient>> clients;
  // All 64 clients are connected before the first byte is sent, and all have sent before the first
  // reply is read, so the server holds them all at once.
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<test::TTestClient>(server.ListeningPort()));
  }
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
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    // The timer has no tie to the connection, so closing the socket does not wake it.
    co_await forever.async_wait(asio::use_awaitable);
  });
  server.Activate({});
  test::TTestClient client(server.ListeningPort());
  while (!entered) std::this_thread::yield();
  // By now the handler has been entered. A stop begun earlier might have found nothing to wait for
  // and returned without raising.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(server.Deactivate(), std::runtime_error);
  EXPECT_GE(std::chrono::steady_clock::now() - started, TTcpServer::kTerminateWaitTime);
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(client.ClosedByServer());
  // The failed stop must leave the server fit for use: a new handler and a new activation have to
  // work on the same object.
  server.SetOnExecute(EchoHandler);
  server.Activate({});
  EXPECT_TRUE(test::Listening(server.ListeningPort()));
}

// An activation works by its own copy of the settings; a second one while active
// is refused and leaves the first serving as it was.
TEST(TcpServer, ActivationWhileActiveIsRefused) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  TTcpServerSettings settings;
  server.Activate(settings);
  const uint16_t port = server.ListeningPort();
  settings.ProxyProtocol = true;  // the caller's value, not the activation's
  EXPECT_THROW(server.Activate(settings), std::logic_error);
  EXPECT_EQ(server.ListeningPort(), port);
  // The refused call must not have stored its settings either. The echo below confirms it, as it
  // comes without a PROXY header.
  EXPECT_FALSE(server.Settings().ProxyProtocol);
  test::TTestClient client(port);
  client.Send("a");
  EXPECT_EQ(client.Read(10), "a127.0.0.1");
}

// The listening socket kept over a deactivation queues the clients that come
// meanwhile; the next activation serves them with its own settings.
TEST(TcpServer, AKeptListeningSocketCarriesItsQueueToTheNextActivation) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  server.Activate({});
  const uint16_t port = server.ListeningPort();
  test::TTestClient before(port);
  before.Send("a");
  EXPECT_EQ(before.Read(10), "a127.0.0.1");  // accepted, so served by this activation
  TListeningSocket kept;
  // Hands the listening socket to the caller and ends only the accepted connections, so the port
  // stays open with nobody serving it.
  server.Deactivate(&kept);
  EXPECT_TRUE(before.ClosedByServer());
  ASSERT_TRUE(kept.Valid());
  EXPECT_EQ(kept.Port(), port);
  // The system completes this connection on the listening socket alone, so connecting and sending
  // work with no activation running.
  test::TTestClient meanwhile(port);  // waits in the queue
  meanwhile.Send("PROXY TCP4 10.1.2.3 127.0.0.1 5555 9000\r\nx");
  server.Activate({.ProxyProtocol = true}, std::move(kept));
  EXPECT_EQ(server.ListeningPort(), port);
  EXPECT_EQ(meanwhile.Read(9), "x10.1.2.3");
}

TEST(TcpServer, APortThatCannotBeHadRaisesTheSystemsCode) {
  TTcpServer server;
  server.SetOnExecute(EchoHandler);
  server.Activate({});
  TTcpServer second;
  try {
    second.Activate({.Port = server.ListeningPort()});
    // Reached only if Activate did not throw; without it the test would pass unnoticed. An
    // exception of another type leaves the try block and fails the test too.
    ADD_FAILURE() << "listened on a busy port";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
  EXPECT_FALSE(second.Active());
}

}  // namespace
}  // namespace zv
