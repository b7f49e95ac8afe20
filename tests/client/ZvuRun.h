#pragma once

// Runs zvu as a user would and keeps what it printed on each stream. Every run
// has a deadline: a zvu still running then is killed and the run reports no exit
// code, so a hang fails the test instead of holding it up.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zv::test {

struct TZvuRun {
  std::optional<int> ExitCode;  // nullopt: killed at the deadline, or ended by a signal
  std::string Out;
  std::string Err;
};

// `arguments` follow the program name.
TZvuRun RunZvu(const std::vector<std::string>& arguments,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace zv::test
