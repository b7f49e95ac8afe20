#pragma once

// TCP keep-alive as the update clients' server has always set it. Thread-safe.

namespace zv {

// Turns keep-alive on: the first probe after 15 s of silence, then one every 3 s;
// 10 unanswered probes break the connection. Failures are ignored: the connection
// is served all the same.
void SetTcpKeepAlive(int socket);

}  // namespace zv
