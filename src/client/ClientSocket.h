#pragma once

// One TCP connection to an update server, from the client's side.
//
// Owns the socket (non-blocking). Bytes to send wait in a queue and leave while
// the caller waits for input: a server that answers one request before it reads
// the next one stops reading when its replies are not read, so a client that
// blocked on sending could wait for it forever. Every wait has a deadline.
// Used by one thread at a time; no lock.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/ServerAddress.h"
#include "fs/FileDescriptor.h"

namespace zv {

class TClientSocket {
 public:
  // Tries each address of the host in turn; raises TConnectionError when none
  // accepts within `timeout` all told.
  TClientSocket(const TServerAddress& server, std::chrono::milliseconds timeout);

  void Queue(std::string_view bytes);

  // Reads what has arrived into `buffer`, sending queued bytes while it waits.
  // 0 when the server closed the connection, nullopt when nothing came for `timeout`.
  // Raises TConnectionError when the connection fails.
  std::optional<size_t> Receive(std::span<char> buffer, std::chrono::milliseconds timeout);

  const std::string& PeerText() const { return Peer; }

 private:
  void SendQueued();

  TFileDescriptor Socket;
  std::string Peer;      // "host:port" for messages
  std::string Outgoing;  // queued bytes; the first OutgoingSent of them are gone
  size_t OutgoingSent = 0;
};

}  // namespace zv
