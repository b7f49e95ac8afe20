/*
 * Opens TCP client sockets to the loopback address and sets the options asked for. Each path
 * creates the socket, connects while it still blocks, and only then applies TCP_NODELAY and
 * O_NONBLOCK. Any step that fails raises std::system_error from errno, labelled with that step, so
 * a caller gets either a connected socket or an exception.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zv {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void SetNoDelay(int fd) {
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) ThrowErrno("TCP_NODELAY");
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno("O_NONBLOCK");
}

}  // namespace

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

TFileDescriptor ConnectLoopbackV6(uint16_t port) {
  TFileDescriptor sock(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) ThrowErrno("socket");
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ThrowErrno("connect [::1]:" + std::to_string(port));
  }
  return sock;
}

}  // namespace

TFileDescriptor ConnectLoopback(uint16_t port, TLoopbackOptions options) {
  // This branch returns before the bind below, which is why Source has no effect on IPv6.
  if (options.IPv6) {
    TFileDescriptor sock = ConnectLoopbackV6(port);
    if (options.NoDelay) SetNoDelay(sock.Get());
    if (options.NonBlocking) SetNonBlocking(sock.Get());
    return sock;
  }
  TFileDescriptor sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) ThrowErrno("socket");
  if (options.Source != INADDR_ANY) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(options.Source);
    if (bind(sock.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      ThrowErrno("bind");
    }
  }
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ThrowErrno("connect 127.0.0.1:" + std::to_string(port));
  }
  if (options.NoDelay) SetNoDelay(sock.Get());
  // Must follow connect: on a non-blocking socket connect would usually return EINPROGRESS, which
  // the check above would raise as a failure.
  if (options.NonBlocking) SetNonBlocking(sock.Get());
  return sock;
}

}  // namespace zv
