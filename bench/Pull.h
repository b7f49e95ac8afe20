#pragma once

// The pull mode of the load generator: groups of clients that each pull one
// file, once or again and again, from addresses of their own, so that the
// budgets and the turns of a server can be watched second by second: a site
// among others, small rates, clients that keep their turns. Each client runs
// on a thread of its own with a blocking socket; the main thread samples the
// byte counters once a second.

#include "LoadOptions.h"

namespace zv::bench {

// --port P --file NAME --groups GROUPS [--seconds 10]. GROUPS is comma-separated
// groups NAME:COUNT:SOURCE:START_MS:MODE, SOURCE the first client's address
// (the next ones count up), START_MS when they connect, MODE `again` (the file
// again and again on one connection) or `once`. Prints `second_N_NAME BYTES`
// for each whole second and group, `NAME_bytes_per_s` over the seconds after the
// first, and for `once` groups `NAME_first_byte_s_max` and `NAME_done_s_max`
// (from its start; -1 when it did not finish). Returns 0, or 3 when a reply was
// not whole or not a file's.
int RunPull(const TArguments& arguments);

}  // namespace zv::bench
