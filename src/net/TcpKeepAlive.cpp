/*
 * Lets the kernel probe a silent peer, so that a dead idle connection ends without a timer here.
 */
#include "net/TcpKeepAlive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zv {

void SetTcpKeepAlive(int socket) {
  const int on = 1;
  const int idleSeconds = 15;
  const int intervalSeconds = 3;
  // An idle peer that vanishes is given up after about 15 + 10 * 3 = 45 s.
  const int probes = 10;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace zv
