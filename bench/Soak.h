#pragma once

// The soak mode of the load generator: many clients at once for minutes, every byte
// checked, some of them aborting mid-reply, and a second group that asks for a big
// file and never reads. The script bench/soak.sh runs it against zvud and watches
// the server's descriptors and memory. Main thread, plus the workers it joins.

#include "LoadOptions.h"

namespace zv::bench {

// --port P --big NAME [--connections 1000] [--seconds 180] [--threads 1]
// [--abort-percent 10] [--abort-within-kib 2048] [--stalled 200]
// [--stalled-after-s S/3] [--warmup-s 10] [--pipeline 4] [--think-ms 2000]
// [--max-file-kib 4096]. Prints `key value` lines. Returns 0 when nothing went
// wrong, 3 when some reply or connection failed. Raises on bad options and when the
// list cannot be had.
int RunSoak(const TArguments& arguments);

}  // namespace zv::bench
