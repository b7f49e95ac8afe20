#include "client/ClientSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "client/ClientError.h"

namespace zv {
namespace {

using TClock = std::chrono::steady_clock;

struct TAddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using TAddrInfoList = std::unique_ptr<addrinfo, TAddrInfoFree>;

TAddrInfoList Resolve(const TServerAddress& server) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int failed =
      getaddrinfo(server.Host.c_str(), std::to_string(server.Port).c_str(), &hints, &found);
  if (failed != 0) {
    throw TConnectionError("cannot resolve " + server.Host + ": " + gai_strerror(failed));
  }
  return TAddrInfoList(found);
}

int MillisecondsLeft(TClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Returns the socket once connected, or an invalid one with the reason in `error`.
TFileDescriptor ConnectOne(const addrinfo& address, TClock::time_point deadline,
                           std::string& error) {
  TFileDescriptor sock(
      socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    error = std::strerror(errno);
    return sock;
  }
  if (connect(sock.Get(), address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
    error = std::strerror(errno);
    return TFileDescriptor();
  }
  pollfd waiter{sock.Get(), POLLOUT, 0};
  int ready = 0;
  while ((ready = poll(&waiter, 1, MillisecondsLeft(deadline))) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    error = "no answer within the time-out";
    return TFileDescriptor();
  }
  int result = 0;
  socklen_t length = sizeof result;
  if (ready < 0 || getsockopt(sock.Get(), SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
    result = errno;
  }
  if (result != 0) {
    error = std::strerror(result);
    return TFileDescriptor();
  }
  return sock;
}

}  // namespace

TClientSocket::TClientSocket(const TServerAddress& server, std::chrono::milliseconds timeout)
    : Peer(AddressText(server)) {
  const TAddrInfoList addresses = Resolve(server);
  const auto deadline = TClock::now() + timeout;
  std::string error = "no address";
  for (const addrinfo* address = addresses.get(); address && !Socket.Valid();
       address = address->ai_next) {
    Socket = ConnectOne(*address, deadline, error);
  }
  if (!Socket.Valid()) throw TConnectionError("cannot connect to " + Peer + ": " + error);
  // Requests are a few bytes each; Nagle's algorithm would only hold them back.
  const int one = 1;
  setsockopt(Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TClientSocket::Queue(std::string_view bytes) {
  Outgoing += bytes;
  SendQueued();
}

void TClientSocket::SendQueued() {
  while (OutgoingSent < Outgoing.size()) {
    const ssize_t sent = send(Socket.Get(), Outgoing.data() + OutgoingSent,
                              Outgoing.size() - OutgoingSent, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (sent < 0) {
      // The server went away; the replies it sent before are still to be read,
      // and the read that finds the end reports it.
      Outgoing.clear();
      OutgoingSent = 0;
      return;
    }
    OutgoingSent += static_cast<size_t>(sent);
  }
  Outgoing.clear();
  OutgoingSent = 0;
}

std::optional<size_t> TClientSocket::Receive(std::span<char> buffer,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = TClock::now() + timeout;
  for (;;) {
    const ssize_t got = recv(Socket.Get(), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == ECONNRESET) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw TConnectionError("reading from " + Peer + " failed: " + std::strerror(errno));
    }
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return std::nullopt;
    const bool sending = OutgoingSent < Outgoing.size();
    pollfd waiter{Socket.Get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&waiter, 1, left) > 0 && (waiter.revents & POLLOUT) != 0) SendQueued();
  }
}

}  // namespace zv
