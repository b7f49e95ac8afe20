/*
 * Runs a scripted TCP server on one thread for tests of the update client. The thread accepts a
 * connection, lets the script talk over it and closes it when the script returns, so a second
 * client waits in the listen queue meanwhile. Every wait polls in short slices and watches the
 * stop flag that the server shares with its connection, which lets the destructor join the thread
 * soon. The helpers at the end build reply frames and a script that serves a fixed set of files.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "protocol/UpdateProtocol.h"
#include "support/Loopback.h"

namespace zv::test {
namespace {

using TClock = std::chrono::steady_clock;

// Waits in short slices, so that a stop is seen soon whatever the deadline.
constexpr std::chrono::milliseconds kSlice{20};

// Also true when poll reports a hang-up or an error; the recv or send that follows then finds out
// which. A poll cut short by a signal counts as an empty slice.
bool WaitFor(int fd, short events, TClock::time_point deadline, const std::atomic<bool>& stop) {
  while (!stop.load() && TClock::now() < deadline) {
    pollfd waiter{fd, events, 0};
    if (poll(&waiter, 1, static_cast<int>(kSlice.count())) > 0) return true;
  }
  return false;
}

}  // namespace

// One recv may bring several frames, so the surplus stays in Received for the next call.
bool TFakeConnection::ReadExactly(size_t count, std::string& bytes, TClock::time_point deadline) {
  while (Received.size() < count) {
    if (!WaitFor(Fd, POLLIN, deadline, Stopping)) return false;
    char chunk[4096];
    const ssize_t got = recv(Fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    Received.append(chunk, static_cast<size_t>(got));
  }
  bytes = Received.substr(0, count);
  Received.erase(0, count);
  return true;
}

std::optional<std::string> TFakeConnection::ReadRequest(std::chrono::milliseconds timeout) {
  const auto deadline = TClock::now() + timeout;
  std::string header;
  if (!ReadExactly(4, header, deadline)) return std::nullopt;
  uint32_t length = 0;
  // The first byte is the highest: 00 00 01 02 gives 258. Without the cast a byte from 0x80 up
  // could be sign-extended and set all the higher bits.
  for (const char c : header) length = (length << 8) | static_cast<unsigned char>(c);
  std::string payload;
  if (!ReadExactly(length, payload, deadline)) return std::nullopt;
  return payload;
}

bool TFakeConnection::Send(std::string_view bytes) {
  const auto deadline = TClock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    if (!WaitFor(Fd, POLLOUT, deadline, Stopping)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. MSG_DONTWAIT keeps a full send buffer from blocking past the deadline.
    const ssize_t sent = send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void TFakeConnection::Linger() {
  const auto deadline = TClock::now() + std::chrono::seconds(10);
  char chunk[4096];
  while (WaitFor(Fd, POLLIN, deadline, Stopping) && recv(Fd, chunk, sizeof chunk, 0) > 0) {
  }
}

TFakeServer::TFakeServer(TScript script)
    : Script(std::move(script)), Listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (Listener < 0 || bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(Listener, 8) != 0 ||
      getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (Listener >= 0) close(Listener);
    throw std::system_error(errno, std::generic_category(), "fake server");
  }
  ListenPort = ntohs(address.sin_port);
  // Started last, so a constructor that throws leaves no thread behind.
  Thread = std::thread([this] { Serve(); });
}

TFakeServer::~TFakeServer() {
  Stopping = true;
  Thread.join();
  // Closed only after the join, because Serve polls this socket until it ends.
  close(Listener);
}

void TFakeServer::Serve() {
  while (!Stopping.load()) {
    pollfd waiter{Listener, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    const int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++Accepted;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TFakeConnection connection(fd, Stopping);
    Script(connection);
    close(fd);
  }
}

std::string ReplyBytes(uint8_t code, std::string_view body) {
  const auto header = ReplyHeader(code, static_cast<uint32_t>(body.size()));
  return std::string(header.data(), header.size()) + std::string(body);
}

TFakeServer::TScript ReleaseScript(std::string listBody, std::map<std::string, std::string> files) {
  return [listBody = std::move(listBody), files = std::move(files)](TFakeConnection& connection) {
    while (const std::optional<std::string> request = connection.ReadRequest()) {
      if (request->empty() || (*request)[0] == cmdGetFileList) {
        connection.Send(ReplyBytes(rspFileList, listBody));
        continue;
      }
      const std::string name = request->substr(1);
      const auto found = files.find(name);
      connection.Send(found == files.end() ? ReplyBytes(rspError, FileNotFoundBody(name))
                                           : ReplyBytes(rspFileData, found->second));
    }
  };
}

}  // namespace zv::test
