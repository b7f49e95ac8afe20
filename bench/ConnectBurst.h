#pragma once

// The burst mode of the load generator: N clients start their connects at the same
// instant, with no pacing, and each asks for the file list once, as the clients of
// an office do when everybody switches on at nine. A server whose accept queue
// overflows drops SYNs, and each dropped SYN costs its client a retransmission
// timer of 1 s, then 3 s, 7 s and more; the connect-to-first-byte times show it.
// Main thread only.

#include "LoadOptions.h"

namespace zv::bench {

// --port P [--connections 1000] [--deadline-s 90]. Prints the counts, the
// percentiles of connect-to-connected and connect-to-first-reply-byte times in ms,
// and the change of the kernel's listen-queue counters over the run. Returns 0
// when every client got its whole list before the deadline, 3 otherwise. Raises
// on bad options and failed system calls other than the connects.
int RunBurst(const TArguments& arguments);

}  // namespace zv::bench
