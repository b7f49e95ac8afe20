#pragma once

// What a test reads from the log zvud writes to its standard error.

#include <chrono>
#include <cstdint>

#include "support/ChildProcess.h"

namespace zv::test {

// The port of zvud's next "INFO publishing <folder>: ..., port <PORT>" line, one
// not returned before; 0 when none comes within `timeout`. Started with --port 0
// or ServicePort=0, zvud listens where the system chooses, and this line is the
// only place a test learns which port that is.
uint16_t NextPublishedPort(TChildProcess& zvud, std::chrono::milliseconds timeout);

// The port of zvud's "INFO metrics on http://HOST:PORT/metrics" line, which
// --metrics HOST:0 makes; 0 when none comes within `timeout`.
uint16_t MetricsPort(TChildProcess& zvud, std::chrono::milliseconds timeout);

}  // namespace zv::test
