#pragma once

// The kernel's counters of connections that a listen queue turned away, from
// /proc/net/netstat: ListenOverflows counts SYNs and handshakes dropped because an
// accept queue was full, ListenDrops every drop at a listening socket (overflows
// included). They count for the whole network namespace, so another program's
// listener that overflows at the same time adds to them. Main thread only.

#include <cstdint>

namespace zv::bench {

struct TListenCounters {
  uint64_t Overflows = 0;
  uint64_t Drops = 0;
};

// Raises std::runtime_error when the file cannot be read or lacks the counters.
TListenCounters ReadListenCounters();

}  // namespace zv::bench
