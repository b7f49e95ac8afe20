/*
 * Runs a function as an unprivileged user in a forked child and brings its string back through a
 * pipe. Only that string returns; other changes the function makes in memory stay in the child. A
 * caller that is not root gets the function run directly in its own process.
 */
#include "support/Unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace zv::test {
namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void RunChild(const std::function<std::string()>& body, int out) {
  int status = 1;
  // Groups go first and the user last: once root is given up, the other two calls would be
  // refused.
  if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
      setresuid(kNobody, kNobody, kNobody) == 0) {
    try {
      const std::string result = body();
      status =
          write(out, result.data(), result.size()) == static_cast<ssize_t>(result.size()) ? 0 : 1;
    } catch (...) {
      status = 2;
    }
  }
  // _exit skips the exit handlers and stdio buffers copied from the parent.
  _exit(status);
}

}  // namespace

std::string RunUnprivileged(const std::function<std::string()>& body) {
  if (geteuid() != 0) return body();
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(pipeFds[0]);
    RunChild(body, pipeFds[1]);
  }
  // While the parent held this end open, the read loop would never see end of file.
  close(pipeFds[1]);
  std::string result;
  std::array<char, 4096> chunk{};
  for (ssize_t got; (got = read(pipeFds[0], chunk.data(), chunk.size())) > 0;) {
    result.append(chunk.data(), static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("unprivileged part of the test failed");
  }
  return result;
}

}  // namespace zv::test
