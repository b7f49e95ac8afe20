#pragma once

// Facts and limits of the running process.

#include <string>

namespace zv {

// Raises the soft limit of open files to the hard limit, so that one process can
// hold as many client connections as the administrator allows. Returns the new
// soft limit, or -1 when the limits cannot be read or changed.
long RaiseOpenFileLimit();
// The soft limit of open files in force, or -1 when it cannot be read.
long OpenFileLimit();

// Sets SIGPIPE to be ignored, once per process, so that writing to a connection
// whose peer has gone fails with EPIPE instead of ending the process (sendfile
// cannot be told MSG_NOSIGNAL). Thread-safe.
void IgnoreBrokenPipeSignals();

// Gives the heap's free memory back to the system (glibc's malloc_trim): after
// a burst of allocations is freed, the free memory between blocks still in use
// stays resident otherwise, most of all in the arenas that threads contending
// for the heap open. Costs a walk of the heap; for rare calls. Thread-safe.
void ReturnFreeMemory();

// The number of worker threads for `requested`: 0 means one per processor.
unsigned WorkerThreads(unsigned requested);

// The full path of the running executable; empty when it cannot be had.
std::string ExecutablePath();

}  // namespace zv
