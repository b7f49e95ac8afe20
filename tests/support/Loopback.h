#pragma once

// Client sockets to a server on this machine's loopback address, 127.0.0.1 (or
// ::1), as the tests and the load generator open them. Stateless; any thread.

#include <netinet/in.h>

#include <cstdint>

#include "fs/FileDescriptor.h"

namespace zv {

// 127.0.0.1:port, ready for bind or connect.
sockaddr_in LoopbackAddress(uint16_t port);

struct TLoopbackOptions {
  // TCP_NODELAY: small frames leave at once instead of waiting for an acknowledgement.
  bool NoDelay = false;
  // O_NONBLOCK once connected; the connect itself always waits for its outcome.
  bool NonBlocking = false;
  // The client's own address, in host byte order: another of 127.0.0.0/8 (such as
  // 127.0.0.2) shows the server a client other than 127.0.0.1. INADDR_ANY: the
  // system's choice.
  uint32_t Source = INADDR_ANY;
  // Connects to the IPv6 loopback address, ::1, instead (Source is not used).
  bool IPv6 = false;
};

// A connected, close-on-exec socket. Raises std::system_error whose what() starts
// with the step that failed: "socket", "bind", "connect 127.0.0.1:<port>" (or
// "connect [::1]:<port>"),
// "TCP_NODELAY" or "O_NONBLOCK".
TFileDescriptor ConnectLoopback(uint16_t port, TLoopbackOptions options = {});

}  // namespace zv
