#pragma once

// Waiting for a condition with a deadline, for tests of things that happen on
// other threads. Never a fixed sleep: the wait ends as soon as the condition holds.

#include <chrono>
#include <thread>

namespace zv::test {

// True as soon as `condition` holds; false if it still does not after `timeout`.
template <class TCondition>
bool WaitFor(TCondition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zv::test
