#pragma once

// A scripted update server on 127.0.0.1 for tests, which answers with whatever
// bytes a test wants, well formed or not.
//
// Owns the listening socket and one thread, which accepts connections one after
// another and runs the script on each. The script talks to the client through
// TFakeConnection, whose every wait has a deadline and ends early once the server
// stops, so a script can never hold the test up. The destructor stops the
// thread and joins it; Connections() may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zv::test {

class TFakeConnection {
 public:
  TFakeConnection(int fd, const std::atomic<bool>& stopping) : Fd(fd), Stopping(stopping) {}

  // The payload of the next request frame; nullopt when the client closed, the
  // server stops, or nothing came within `timeout`.
  std::optional<std::string> ReadRequest(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // False when the client is gone or the server stops.
  bool Send(std::string_view bytes);
  // Holds the connection open without a word until the client closes or the server stops.
  void Linger();

 private:
  bool ReadExactly(size_t count, std::string& bytes,
                   std::chrono::steady_clock::time_point deadline);

  int Fd;
  const std::atomic<bool>& Stopping;
  std::string Received;
};

class TFakeServer {
 public:
  using TScript = std::function<void(TFakeConnection&)>;

  explicit TFakeServer(TScript script);
  ~TFakeServer();
  TFakeServer(const TFakeServer&) = delete;
  TFakeServer& operator=(const TFakeServer&) = delete;

  uint16_t Port() const { return ListenPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(ListenPort); }
  int Connections() const { return Accepted.load(); }

 private:
  void Serve();

  TScript Script;
  int Listener = -1;
  uint16_t ListenPort = 0;
  std::atomic<bool> Stopping{false};
  std::atomic<int> Accepted{0};
  std::thread Thread;
};

// Reply bytes: code, 4-byte big-endian length, body.
std::string ReplyBytes(uint8_t code, std::string_view body);

// A script that serves a release as zvud would: the list for a list request,
// the named file's bytes or "no such file" for a file request, until the client goes.
TFakeServer::TScript ReleaseScript(std::string listBody, std::map<std::string, std::string> files);

}  // namespace zv::test
