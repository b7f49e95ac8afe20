#pragma once

// How the load generator reports a failed system call: std::system_error with the
// call's errno, `what` first in the message. Stateless; any thread.

#include <cerrno>
#include <string>
#include <system_error>

namespace zv::bench {

[[noreturn]] inline void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace zv::bench
