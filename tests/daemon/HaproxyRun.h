#pragma once

// HAProxy as a test runs it: the example configuration of packaging/haproxy.cfg
// with its addresses replaced by this test's, run in the foreground as a child
// of the test and killed with it.
//
// Used by one test thread; no lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/FileDescriptor.h"
#include "support/ChildProcess.h"

namespace zv::test {

inline constexpr const char* kHaproxyPath = "/usr/sbin/haproxy";

// The example with its own global section replaced by `global`, its frontend
// bound to `bind`, its servers replaced by zvud1, zvud2... on 127.0.0.1 at
// `replicaPorts`, and every health-check interval set to `checkInterval`.
// Everything else, the health check's bytes included, stays as the example has it.
std::string ConfigFromExample(std::string_view example, std::string_view global,
                              std::string_view bind, const std::vector<uint16_t>& replicaPorts,
                              std::string_view checkInterval);

class THaproxyRun {
 public:
  // Writes the configuration into `folder` and starts HAProxy on it.
  THaproxyRun(const std::string& folder, const std::vector<uint16_t>& replicaPorts,
              std::string_view checkInterval);

  // The frontend, on 127.0.0.1.
  uint16_t Port() const { return FrontPort; }
  // Each server's operational state from the stats socket ("show servers state"):
  // 0 down, 2 up; empty when the socket does not answer.
  std::map<std::string, int> ServerStates() const;
  // Whether every server is in `state` within `timeout`.
  bool WaitForAll(int state, size_t servers, std::chrono::milliseconds timeout) const;
  TChildProcess& Process() { return *Child; }

 private:
  TFileDescriptor Listener;  // handed to HAProxy, which accepts on it
  uint16_t FrontPort = 0;
  std::string StatsSocket;
  std::optional<TChildProcess> Child;
};

}  // namespace zv::test
