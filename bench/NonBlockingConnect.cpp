#include "NonBlockingConnect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "BenchErrno.h"
#include "support/Loopback.h"

namespace zv::bench {

TStartedConnect StartConnect(uint16_t port) {
  TStartedConnect started;
  started.Socket =
      TFileDescriptor(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!started.Socket.Valid()) ThrowErrno("socket");
  // Request frames are a few bytes; Nagle's algorithm would only hold them back.
  const int on = 1;
  if (setsockopt(started.Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    ThrowErrno("TCP_NODELAY");
  }
  const sockaddr_in address = zv::LoopbackAddress(port);
  if (connect(started.Socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      0) {
    started.Done = true;
  } else if (errno != EINPROGRESS) {
    ThrowErrno("connect 127.0.0.1:" + std::to_string(port));
  }
  return started;
}

int ConnectOutcome(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void ResetOnClose(int socket) {
  const linger hard{.l_onoff = 1, .l_linger = 0};
  if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0) ThrowErrno("SO_LINGER");
}

}  // namespace zv::bench
