#pragma once

// The range of TCP port numbers, as every program of ours checks what it is given.

#include <cstdint>

namespace zv {

inline constexpr int64_t kHighestPort = 65535;

// Whether `port` names a TCP port: 1 to 65535, or also 0 (any free port, the
// system's choice) where `zeroAllowed`.
constexpr bool IsPortNumber(int64_t port, bool zeroAllowed = false) {
  return port >= (zeroAllowed ? 0 : 1) && port <= kHighestPort;
}

}  // namespace zv
