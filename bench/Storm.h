#pragma once

// The storm mode of the load generator: a new release is out and every client
// fetches it at the same moment. N clients start their connects at once, each from
// an address of its own; each asks for the list, then for every listed file in turn,
// and closes (StormClient.h). The times at which the clients finish, and the rate at
// which the bytes came over the run, show how a server shares its reply budget among
// them: bench/storm.sh runs it with and without a cap on the transfers at once.
// Main thread only: one event loop drives every client.

#include "LoadOptions.h"

namespace zv::bench {

// --port P [--clients 1000] [--deadline-s 600] [--md5-files 1]. Prints `key value`
// lines: the counts, the release, the finish times (seconds from the first connect:
// first, mean, p50, p90, last), and the rate over the middle of the run (from 20 %
// to 80 % of the time until the last byte came; its mean, and its slowest and
// fastest second). Returns
// 0 when every client finished with every reply correct, 3 otherwise. Raises on bad
// options and when the list cannot be had before the run.
int RunStorm(const TArguments& arguments);

}  // namespace zv::bench
