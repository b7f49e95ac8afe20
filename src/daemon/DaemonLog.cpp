#include "daemon/DaemonLog.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace zv {
namespace {

const char* LevelName(TLogLevel level) {
  switch (level) {
    case TLogLevel::Info:
      return "INFO";
    case TLogLevel::Warning:
      return "WARN";
    case TLogLevel::Error:
      return "ERROR";
  }
  return "?";
}

std::string Timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

void Log(TLogLevel level, std::string_view message) {
  const std::string line = Timestamp() + " " + LevelName(level) + " " + std::string(message) + "\n";
  // One write per line, so that lines of several threads never interleave.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zv
