#pragma once

// Whether a process holds a file open, read from /proc: a test's way to see that
// a build is reading a file right now, or has let it go.

#include <sys/types.h>

#include <string>

namespace zv::test {

bool HoldsOpen(pid_t pid, const std::string& path);

}  // namespace zv::test
