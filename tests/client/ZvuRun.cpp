/*
 * Runs the zvu program as a child process and collects its two output streams and its exit code.
 * The child writes into two pipes, which are read until both close or the deadline passes; only
 * then is it reaped, after a kill if it ran too long.
 */
#include "ZvuRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace zv::test {
namespace {

using TClock = std::chrono::steady_clock;

// The read end of a pipe, closed when dropped.
struct TPipeEnd {
  // -1 marks an end already closed, which keeps the destructor from closing it twice.
  int Fd = -1;
  std::string* Target = nullptr;
  ~TPipeEnd() {
    if (Fd >= 0) close(Fd);
  }
};

// Reads both pipes until both are closed or the deadline passes.
bool Drain(TPipeEnd& out, TPipeEnd& err, TClock::time_point deadline) {
  // Both are read side by side, since a child blocked on one full pipe would never close the
  // other.
  TPipeEnd* ends[] = {&out, &err};
  while (out.Fd >= 0 || err.Fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) return false;
    // poll skips a negative descriptor and sets its revents to 0, so a closed end can stay in the
    // array.
    pollfd waiters[2] = {{out.Fd, POLLIN, 0}, {err.Fd, POLLIN, 0}};
    if (poll(waiters, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (waiters[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(ends[i]->Fd, chunk, sizeof chunk);
      if (got > 0) {
        ends[i]->Target->append(chunk, static_cast<size_t>(got));
      } else {
        close(ends[i]->Fd);
        ends[i]->Fd = -1;
      }
    }
  }
  return true;
}

}  // namespace

TZvuRun RunZvu(const std::vector<std::string>& arguments, std::chrono::milliseconds deadline) {
  TZvuRun run;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  TPipeEnd out{outPipe[0], &run.Out};
  TPipeEnd err{errPipe[0], &run.Err};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv{ZVU_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t child = -1;
  const int failed = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the pipe never reports its end and Drain would wait until
  // the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  if (failed != 0) throw std::runtime_error("cannot start zvu");

  const bool drained = Drain(out, err, TClock::now() + deadline);
  // Without this, waitpid would block for as long as the child runs.
  if (!drained) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (drained && WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace zv::test
