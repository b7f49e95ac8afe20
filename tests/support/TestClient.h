#pragma once

// A plain blocking client for tests over real sockets on 127.0.0.1. Every wait
// has a deadline, so a server that misbehaves fails the test instead of hanging it.
// A TTestClient owns its socket and is used by one thread at a time; no lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/FileDescriptor.h"
#include "support/Loopback.h"

namespace zv::test {

using namespace std::chrono_literals;

// Whether something accepts connections on 127.0.0.1:port.
bool Listening(uint16_t port);

// A request frame: 4-byte big-endian length, then the payload.
std::string Frame(std::string_view payload);
std::string FileRequest(std::string_view name);
std::string ListRequest();

struct TReply {
  uint8_t Code = 0xFF;
  std::string Body;
  friend bool operator==(const TReply&, const TReply&) = default;
};

class TTestClient {
 public:
  explicit TTestClient(uint16_t port, TLoopbackOptions options = {});
  TTestClient(const TTestClient&) = delete;
  TTestClient& operator=(const TTestClient&) = delete;

  void Send(std::string_view bytes);
  // Exactly `count` bytes; raises on time-out or when the server closes first.
  std::string Read(size_t count, std::chrono::milliseconds timeout = 5s);
  TReply ReadReply(std::chrono::milliseconds timeout = 5s);
  TReply Ask(std::string_view request) {
    Send(request);
    return ReadReply();
  }
  // What one receive returns once bytes are there: the bytes that arrived together.
  std::string ReadAvailable(std::chrono::milliseconds timeout = 5s);
  // True when the server closes the connection within `timeout`; the bytes that
  // came before the close go to `before`.
  bool ClosedByServer(std::chrono::milliseconds timeout = 5s, std::string* before = nullptr);

 private:
  bool WaitReadable(std::chrono::milliseconds timeout);
  TFileDescriptor Sock;
};

}  // namespace zv::test
