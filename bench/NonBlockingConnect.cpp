/*
 * Opens TCP connections to the loopback without waiting for the handshake. StartConnect makes the
 * socket, binds it to a source address when one is given, and calls connect; a caller whose result
 * is not Done waits until the socket is writable and then asks ConnectOutcome how the handshake
 * ended. SpreadSource turns a client number into such a source address. Failures while starting
 * are thrown, while a failed handshake comes back as an errno value.
 */
#include "NonBlockingConnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "BenchErrno.h"
#include "support/Loopback.h"

namespace zv::bench {
namespace {

constexpr uint32_t kSpreadBase = (127u << 24) | (1u << 16);
constexpr size_t kClientsPerSubnet = 250;

// The port is left to the connect (IP_BIND_ADDRESS_NO_PORT), which may reuse one that
// another connection holds to another peer; a bind with port 0 would reserve it.
void BindSource(int socket, uint32_t source) {
  const int on = 1;
  setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(source);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since inet_ntop and the string building may overwrite errno.
    const int error = errno;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    throw std::system_error(error, std::generic_category(), std::string("bind ") + text);
  }
}

}  // namespace

TStartedConnect StartConnect(uint16_t port, uint32_t source) {
  TStartedConnect started;
  started.Socket =
      TFileDescriptor(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!started.Socket.Valid()) ThrowErrno("socket");
  // Request frames are a few bytes; Nagle's algorithm would only hold them back.
  const int on = 1;
  if (setsockopt(started.Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    ThrowErrno("TCP_NODELAY");
  }
  // Has to come before connect, which would otherwise choose the source address itself.
  if (source != INADDR_ANY) BindSource(started.Socket.Get(), source);
  const sockaddr_in address = zv::LoopbackAddress(port);
  // A non-blocking connect either finishes here or reports EINPROGRESS; any other errno is a
  // failure at once.
  if (connect(started.Socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      0) {
    started.Done = true;
  } else if (errno != EINPROGRESS) {
    ThrowErrno("connect 127.0.0.1:" + std::to_string(port));
  }
  return started;
}

uint32_t SpreadSource(size_t index) {
  const auto subnet = static_cast<uint32_t>(index / kClientsPerSubnet);
  const auto host = static_cast<uint32_t>(index % kClientsPerSubnet) + 1;
  return kSpreadBase | ((subnet & 255) << 8) | host;
}

int ConnectOutcome(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so a second call would report 0 for the same failure.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void ResetOnClose(int socket) {
  const linger hard{.l_onoff = 1, .l_linger = 0};
  if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0) ThrowErrno("SO_LINGER");
}

}  // namespace zv::bench
