#include "daemon/DaemonLog.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "text/DisplayText.h"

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

// The syslog priority the journal reads from the head of a line.
const char* JournalPriority(TLogLevel level) {
  switch (level) {
    case TLogLevel::Info:
      return "<6>";
    case TLogLevel::Warning:
      return "<4>";
    case TLogLevel::Error:
      return "<3>";
  }
  return "<6>";
}

std::string Timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// A message longer than this many characters is cut: one line of the log is
// never a name of tens of kilobytes.
constexpr size_t kMaxMessageCharacters = 8192;

// How long a line may wait for standard error to take it.
constexpr int kLongestWaitMs = 100;

// A line was dropped and none has gone through since.
std::atomic<bool> Stalled{false};

void WriteLine(const std::string& line) {
  pollfd target{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
  if (poll(&target, 1, Stalled.load() ? 0 : kLongestWaitMs) == 0) {
    Stalled = true;
    return;
  }
  Stalled = false;
  // One write per line, so that lines of several threads never interleave.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::string MessageText(std::string_view message) {
  return CutForDisplay(PrintableText(message), kMaxMessageCharacters);
}

bool IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto [deviceEnd, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
  const auto [inodeEnd, inodeError] =
      std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (deviceError != std::errc() || deviceEnd != text.data() + colon || inodeError != std::errc() ||
      inodeEnd != text.data() + text.size()) {
    return false;
  }
  struct stat facts {};
  return fstat(fd, &facts) == 0 && facts.st_dev == device && facts.st_ino == inode;
}

void Log(TLogLevel level, std::string_view message) {
  // Looked at for each line: one fstat.
  const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  const std::string head = journal ? JournalPriority(level) : Timestamp() + " ";
  WriteLine(head + LevelName(level) + " " + MessageText(message) + "\n");
}

}  // namespace zv
