/*
 * Checks ConnectLoopback over real IPv4 sockets, once against a listener and once against a port
 * that refuses. Each check reads the state back from the kernel through the returned descriptor.
 * Connecting and accepting happen on one thread, which works because the kernel completes a
 * connection into the listener's backlog before accept is called.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "fs/FileDescriptor.h"
#include "support/HeldPort.h"
#include "support/Loopback.h"
#include "support/TestClient.h"

namespace zv {
namespace {

// A listening socket on 127.0.0.1 at a port the system chooses; owns it, one thread.
class TLoopbackListener {
 public:
  TLoopbackListener() : Sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Port 0 asks the system for a free port; getsockname then overwrites address with the one
    // chosen, so it has to come after bind.
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (!Sock.Valid() ||
        bind(Sock.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(Sock.Get(), 8) != 0 ||
        getsockname(Sock.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "listen");
    }
    Port = ntohs(address.sin_port);
  }

  uint16_t ListeningPort() const { return Port; }
  TFileDescriptor Accept() const {
    // Blocks while no connection is pending, so call it after a connect.
    return TFileDescriptor(accept4(Sock.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  TFileDescriptor Sock;
  uint16_t Port = 0;
};

bool NoDelay(int fd) {
  // Stays 0 if getsockopt fails, so a failure reads as the option being off.
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
  return value != 0;
}

std::string PeerText(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

TEST(ConnectLoopback, ConnectsTo127001WithTheOptionsAsked) {
  const TLoopbackListener listener;
  const std::string expectedPeer = "127.0.0.1:" + std::to_string(listener.ListeningPort());
  // The last case is positional: NoDelay, then NonBlocking, in the order the struct declares them.
  const TLoopbackOptions cases[] = {{}, {.NoDelay = true}, {.NonBlocking = true}, {true, true}};
  for (const TLoopbackOptions& options : cases) {
    SCOPED_TRACE(testing::Message()
                 << "NoDelay " << options.NoDelay << ", NonBlocking " << options.NonBlocking);
    const TFileDescriptor sock = ConnectLoopback(listener.ListeningPort(), options);
    ASSERT_TRUE(sock.Valid());
    EXPECT_EQ(PeerText(sock.Get()), expectedPeer);
    EXPECT_EQ(NoDelay(sock.Get()), options.NoDelay);
    EXPECT_EQ((fcntl(sock.Get(), F_GETFL) & O_NONBLOCK) != 0, options.NonBlocking);
    EXPECT_NE(fcntl(sock.Get(), F_GETFD) & FD_CLOEXEC, 0);
    // Takes this round's connection off the backlog, and shows that the listener really received
    // it.
    EXPECT_TRUE(listener.Accept().Valid());
  }
}

TEST(ConnectLoopback, RaisesWithThePortWhenNothingListens) {
  // Bound but not listening, so connecting is refused, and no other process can start a server
  // there during the test.
  const test::THeldPort held(test::TPortHold::Refusing);
  const uint16_t port = held.Port();
  try {
    ConnectLoopback(port, {.NoDelay = true, .NonBlocking = true});
    ADD_FAILURE() << "connected to a port nothing listens on";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(ECONNREFUSED, std::generic_category()));
    // std::system_error appends ": " and the error's message to the text it was given.
    EXPECT_EQ(std::string(error.what()),
              "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  }
}

}  // namespace
}  // namespace zv
