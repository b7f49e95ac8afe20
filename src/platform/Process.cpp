/*
 * Thin wrappers over resource limits, signal handling, the heap and /proc that read or change
 * settings of the whole process; each function stands alone and needs no call before it.
 */
#include "platform/Process.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zv {

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return static_cast<long>(limit.rlim_cur);
}

long OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return static_cast<long>(limit.rlim_cur);
}

void ReturnFreeMemory() { malloc_trim(0); }

void IgnoreBrokenPipeSignals() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

unsigned WorkerThreads(unsigned requested) {
  // hardware_concurrency may return 0 when the count cannot be told, so max keeps the result at 1
  // or more.
  return requested != 0 ? requested : std::max(1U, std::thread::hardware_concurrency());
}

std::string ExecutablePath() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace zv
