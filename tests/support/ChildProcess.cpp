/*
 * Starts a program with its standard error on a pipe and gathers what it writes in Captured.
 * ReadSome is the one place that reads the pipe; the waiting methods call it in turn until their
 * text, their deadline or the end of the child comes. ExitStatus is set once, when the child has
 * been reaped, and from then on stops further waits and the kill in the destructor.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace zv::test {

TChildProcess::TChildProcess(const std::vector<std::string>& argv) {
  int pipeFds[2];
  // O_CLOEXEC keeps both raw ends out of the child; the copy that dup2 makes on standard error
  // does not carry the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // args[0] is used as a path, with no search of PATH, so argv must hold at least the program's
  // path. The array ends in a null pointer as exec requires.
  const int failed = posix_spawn(&Child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go, or the pipe would never report its end after the child has
  // closed its own.
  close(pipeFds[1]);
  ErrorPipe = pipeFds[0];
  if (failed != 0) {
    // The destructor does not run when a constructor throws, so the pipe is closed by hand.
    close(ErrorPipe);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

TChildProcess::~TChildProcess() {
  // A reaped child's pid may belong to another process, so only one not yet reaped is killed;
  // waitpid then keeps it from staying a zombie.
  if (!ExitStatus && Child > 0) {
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
  }
  close(ErrorPipe);
}

// Gives false on timeout, end of pipe and error alike.
bool TChildProcess::ReadSome(std::chrono::milliseconds timeout) {
  pollfd waiter{ErrorPipe, POLLIN, 0};
  if (poll(&waiter, 1, static_cast<int>(timeout.count())) != 1) return false;
  char chunk[4096];
  const ssize_t got = read(ErrorPipe, chunk, sizeof chunk);
  if (got <= 0) return false;
  Captured.append(chunk, static_cast<size_t>(got));
  return true;
}

bool TChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Captured.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so the time left is checked first.
    if (left.count() <= 0 || !ReadSome(left)) return Captured.find(text) != std::string::npos;
  }
  return true;
}

std::optional<std::string> TChildProcess::NextLineWith(const std::string& text,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // After the inner loop `from` stands at the start of the unfinished line: with "a\nbc" it is 2,
  // and once "d\n" arrives the line is read whole as "bcd". LinesTaken moves only on a match, so a
  // failed call skips nothing for the next one.
  for (size_t from = LinesTaken;;) {
    // Whole lines only: the end of a line still being written may not be there yet.
    for (size_t end; (end = Captured.find('\n', from)) != std::string::npos; from = end + 1) {
      std::string line = Captured.substr(from, end - from);
      if (line.find(text) != std::string::npos) {
        LinesTaken = end + 1;
        return line;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(left)) return std::nullopt;
  }
}

void TChildProcess::Signal(int signal) const { kill(Child, signal); }

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds timeout) {
  return WaitReading(timeout, true);
}

std::optional<int> TChildProcess::WaitUnread(std::chrono::milliseconds timeout) {
  return WaitReading(timeout, false);
}

std::optional<int> TChildProcess::WaitReading(std::chrono::milliseconds timeout, bool read) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ExitStatus) {
    int status = 0;
    if (waitpid(Child, &status, WNOHANG) == Child) {
      ExitStatus = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reading on lets a child end that writes more than the pipe holds. The sleep keeps the loop
    // from spinning once the pipe is closed, when ReadSome returns at once.
    if (!read || !ReadSome(std::chrono::milliseconds(20))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Bytes written just before the exit are still in the pipe, so they are fetched now.
  while (ReadSome(std::chrono::milliseconds(0))) {
  }
  if (!WIFEXITED(*ExitStatus)) return std::nullopt;
  return WEXITSTATUS(*ExitStatus);
}

}  // namespace zv::test
