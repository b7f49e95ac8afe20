/*
 * Builds request frames and drives one blocking socket for tests. Receives go through
 * WaitReadable, so recv is called once poll reports data, a close or an error. Read and
 * ClosedByServer fix one deadline at the start and pass what is left of it to each wait, so a
 * server that trickles bytes cannot extend it. ReadReply takes the fixed-size header first,
 * because that gives the length of the body to read.
 */
#include "support/TestClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "protocol/UpdateProtocol.h"
#include "support/Loopback.h"

namespace zv::test {
namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Makes a real connection, which the server sees. Any system error counts as not listening, not
// just a refusal.
bool Listening(uint16_t port) {
  try {
    ConnectLoopback(port);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string Frame(std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  // Most significant byte first, the length not counting itself: 258 payload bytes give 00 00 01
  // 02.
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  frame += payload;
  return frame;
}

// Unchecked, unlike a client's: tests also ask for names no client would send.
std::string FileRequest(std::string_view name) { return RequestFrame(cmdGetFile, name); }

std::string ListRequest() { return FileListRequestFrame(); }

TTestClient::TTestClient(uint16_t port, TLoopbackOptions options)
    : Sock(ConnectLoopback(port, options)) {}

void TTestClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a SIGPIPE that would end the test process.
    const ssize_t sent = send(Sock.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) Fail("send");
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

bool TTestClient::WaitReadable(std::chrono::milliseconds timeout) {
  pollfd waiter{Sock.Get(), POLLIN, 0};
  // poll also returns 1 on a hang-up or error, so a closed connection wakes the caller and recv
  // then reports it.
  return poll(&waiter, 1, static_cast<int>(timeout.count())) == 1;
}

std::string TTestClient::Read(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes(count, '\0');
  for (size_t got = 0; got < count;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(left)) throw std::runtime_error("read timed out");
    const ssize_t n = recv(Sock.Get(), bytes.data() + got, count - got, 0);
    if (n == 0) throw std::runtime_error("server closed the connection");
    if (n < 0) Fail("recv");
    got += static_cast<size_t>(n);
  }
  return bytes;
}

TReply TTestClient::ReadReply(std::chrono::milliseconds timeout) {
  const TReplyHeader header = ParseReplyHeader(Read(kReplyHeaderSize, timeout));
  // The body gets a fresh timeout, so a whole reply may take up to twice the value given.
  return TReply{header.Code, Read(header.Length, timeout)};
}

std::string TTestClient::ReadAvailable(std::chrono::milliseconds timeout) {
  if (!WaitReadable(timeout)) throw std::runtime_error("nothing arrived");
  std::string bytes(65536, '\0');
  const ssize_t n = recv(Sock.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
  // A close or a receive error gives an empty string, not an exception.
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

bool TTestClient::ClosedByServer(std::chrono::milliseconds timeout, std::string* before) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(left)) return false;
    const ssize_t n = recv(Sock.Get(), chunk, sizeof chunk, 0);
    if (n <= 0) return true;  // an orderly close or a reset
    // Without `before` the bytes are still drained, since the close only shows once they have been
    // read.
    if (before) before->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace zv::test
