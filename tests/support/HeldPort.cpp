#include "support/HeldPort.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zv::test {

THeldPort::THeldPort(TPortHold hold, uint16_t port)
    : Sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  // No SO_REUSEADDR: a server that sets it still cannot share the port with this socket.
  if (!Sock.Valid() ||
      bind(Sock.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (hold == TPortHold::Busy && listen(Sock.Get(), 1) != 0) ||
      getsockname(Sock.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "hold port " + std::to_string(port));
  }
  Number = ntohs(address.sin_port);
}

}  // namespace zv::test
