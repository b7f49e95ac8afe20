#pragma once

// Writing a whole byte string to a file descriptor: the one loop that every
// writer of files, pipes and sockets in blocking mode shares. Stateless; any
// thread, on descriptors it may use.

#include <string_view>

namespace zv {

// Writes all of `bytes`, going on after short writes and after calls that a
// signal interrupted. Raises std::system_error with the call's error number and
// `failure` at the start of what(), e.g. "cannot write /tmp/a: No space left on
// device"; how much was written before the failure is unknown to the caller.
void WriteAll(int fd, std::string_view bytes, std::string_view failure = "write");

}  // namespace zv
