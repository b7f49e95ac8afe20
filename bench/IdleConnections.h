#pragma once

// The idle mode of the load generator: many connections opened and left silent,
// then one request on each once a go file appears, to measure what idle clients
// cost the server. Main thread only, apart from the closed-loop run it starts.

#include "LoadOptions.h"

namespace zv::bench {

// Opens --connections connections (--spread-sources: each from its own address of
// 127.1.0.0/16), prints how the opening went; with --first-name-bytes N each asks
// once for a file named by N bytes (none is there) and reads the refusal, so that
// each has a long last request; then writes their count to --ready-file,
// waits for --go-file, then sends one request on each (--list, or --file) and prints
// the run. Returns the exit code: 0 when every wanted connection opened and was
// answered correctly, 3 otherwise. Raises on bad options and failed system calls.
int RunIdle(const TArguments& arguments);

}  // namespace zv::bench
