#pragma once

// A program started by a test, with its standard error captured. Every wait has
// a deadline; a child still running at the end of the test is killed.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zv::test {

class TChildProcess {
 public:
  explicit TChildProcess(const std::vector<std::string>& argv);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Reads standard error until it holds `text`; false when the deadline passes or
  // the program closes its standard error first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // The next whole line of standard error that holds `text`, after the last line
  // this returned; nullopt when the deadline passes or the program closes its
  // standard error first. Lines between are skipped, and stay in Output().
  std::optional<std::string> NextLineWith(const std::string& text,
                                          std::chrono::milliseconds timeout);
  // All that standard error held so far.
  const std::string& Output() const { return Captured; }

  void Signal(int signal) const;
  // The exit code, or nullopt when the program has not ended within `timeout`
  // (or ended by a signal). Reads the rest of standard error on the way.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // As Wait, but standard error stays unread until the program has ended, so
  // that a program blocked on its full pipe stays blocked.
  std::optional<int> WaitUnread(std::chrono::milliseconds timeout);
  pid_t Pid() const { return Child; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout);
  std::optional<int> WaitReading(std::chrono::milliseconds timeout, bool read);

  pid_t Child = -1;
  int ErrorPipe = -1;
  std::string Captured;
  size_t LinesTaken = 0;  // where in Captured the line after NextLineWith's last one starts
  std::optional<int> ExitStatus;
};

}  // namespace zv::test
