#pragma once

// Connections to 127.0.0.1 that are started without waiting for the handshake, so
// that a thousand clients can be on their way at the same instant, as they are when
// every workstation of an office starts at nine; and the source addresses that let
// tens of thousands of them be open at once. Stateless; any thread.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "fs/FileDescriptor.h"

namespace zv::bench {

struct TStartedConnect {
  TFileDescriptor Socket;  // non-blocking, TCP_NODELAY, close-on-exec
  bool Done = false;       // connected already; otherwise wait for it to be writable
};

// Raises std::system_error when the socket cannot be made (out of descriptors) or the
// connect fails at once. `source` (host byte order) is the client's own address, as
// SpreadSource gives it; INADDR_ANY leaves it to the system (127.0.0.1).
TStartedConnect StartConnect(uint16_t port, uint32_t source = INADDR_ANY);

// A source address of 127.1.0.0/16 for client number `index`, in host byte order:
// 250 clients per 127.1.x.0/24, the host byte from 1 to 250, so that no two of the
// first 64,000 clients share one. Every address has its own ephemeral ports, so a
// crowd of clients never runs out of them, as it would from 127.0.0.1 alone; and
// the server sees as many clients as a real fleet shows it.
uint32_t SpreadSource(size_t index);

// After a started connect made its socket writable: 0 when it is connected, else the
// errno of the failed handshake.
int ConnectOutcome(int socket);

// Makes close() send a reset instead of a FIN (SO_LINGER with a zero time), as a
// client that is killed or loses power does. Raises std::system_error.
void ResetOnClose(int socket);

}  // namespace zv::bench
