#pragma once

// Connections to 127.0.0.1 that are started without waiting for the handshake, so
// that a thousand clients can be on their way at the same instant, as they are when
// every workstation of an office starts at nine. Stateless; any thread.

#include <cstdint>

#include "fs/FileDescriptor.h"

namespace zv::bench {

struct TStartedConnect {
  TFileDescriptor Socket;  // non-blocking, TCP_NODELAY, close-on-exec
  bool Done = false;       // connected already; otherwise wait for it to be writable
};

// Raises std::system_error when the socket cannot be made (out of descriptors) or the
// connect fails at once.
TStartedConnect StartConnect(uint16_t port);

// After a started connect made its socket writable: 0 when it is connected, else the
// errno of the failed handshake.
int ConnectOutcome(int socket);

// Makes close() send a reset instead of a FIN (SO_LINGER with a zero time), as a
// client that is killed or loses power does. Raises std::system_error.
void ResetOnClose(int socket);

}  // namespace zv::bench
