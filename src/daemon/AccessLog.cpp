#include "daemon/AccessLog.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "daemon/DaemonLog.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

// How long the writer lets records gather after a batch: a line reaches the
// file at most this much later than it could.
constexpr std::chrono::milliseconds kBatchPause{50};

// ISO 8601 in local time with milliseconds and the offset: 2026-12-13T16:19:17.125+01:00.
std::string IsoLocalTime(std::chrono::system_clock::time_point at) {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
  const int milliseconds = static_cast<int>(sinceEpoch.count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offsetMinutes = std::labs(local.tm_gmtoff) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, milliseconds,
                local.tm_gmtoff < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

TFileDescriptor OpenForAppending(const std::string& path) {
  TFileDescriptor file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!file.Valid()) throw std::system_error(errno, std::generic_category(), path);
  return file;
}

TFileDescriptor OpenTarget(const std::string& path) {
  if (path != "-") return OpenForAppending(path);
  TFileDescriptor file(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!file.Valid()) throw std::system_error(errno, std::generic_category(), "standard error");
  return file;
}

}  // namespace

std::string AccessLogLine(const TReplyRecord& record) {
  const std::string request =
      record.Kind == TRequestKind::List ? std::string("list") : QuotedDisplayText(record.FileName);
  char numbers[112];
  std::snprintf(numbers, sizeof numbers, " %u %llu %.3f %s %s %.3f\n",
                static_cast<unsigned>(record.Code), static_cast<unsigned long long>(record.Bytes),
                static_cast<double>(record.Elapsed.count()) / 1000.0,
                record.Completed ? "whole" : "cut", ReleaseName(record.Release).data(),
                static_cast<double>(record.Waited.count()) / 1000.0);
  return IsoLocalTime(record.Ended) + " " + record.Client + " " +
         std::to_string(record.Connection) + " " + request + numbers;
}

TAccessLog::TAccessLog(std::string path, size_t queueLimit)
    : Path(std::move(path)),
      QueueLimit(queueLimit),
      ToStandardError(Path == "-"),
      File(OpenTarget(Path)),
      Writer([this](const std::stop_token& stop) { WriteLoop(stop); }) {}

TAccessLog::~TAccessLog() {
  Writer.request_stop();
  Writer.join();
}

void TAccessLog::Add(const TReplyRecord& record) {
  bool wasEmpty = false;
  {
    std::lock_guard guard(QueueLock);
    if (Queue.size() >= QueueLimit) {
      ++DroppedUnnoted;
      Dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    wasEmpty = Queue.empty();
    Queue.push_back(record);
  }
  // Only the first record wakes the writer; it takes the rest with it.
  if (wasEmpty) QueueChanged.notify_one();
}

void TAccessLog::Reopen() {
  if (ToStandardError) return;
  try {
    TFileDescriptor fresh = OpenForAppending(Path);
    {
      std::lock_guard guard(FileLock);
      std::swap(File, fresh);
    }  // the file open before closes here, outside the lock
    Log(TLogLevel::Info, "access log reopened: " + PrintableText(Path));
  } catch (const std::system_error& error) {
    Log(TLogLevel::Error,
        "the access log cannot be reopened, it stays where it was: " + PrintableText(error.what()));
  }
}

void TAccessLog::WriteLoop(const std::stop_token& stop) {
  std::vector<TReplyRecord> batch;
  for (;;) {
    uint64_t dropped = 0;
    {
      std::unique_lock lock(QueueLock);
      const bool pending =
          QueueChanged.wait(lock, stop, [this] { return !Queue.empty() || DroppedUnnoted > 0; });
      // Once asked to stop, what is queued is still written.
      if (!pending) return;
      batch.swap(Queue);
      dropped = std::exchange(DroppedUnnoted, 0);
    }
    WriteBatch(batch, dropped);
    batch.clear();
    // Lets the next records gather, so that a busy service costs one write per
    // pause instead of one wake-up and one write per reply.
    std::unique_lock lock(QueueLock);
    QueueChanged.wait_for(lock, stop, kBatchPause, [] { return false; });
  }
}

void TAccessLog::WriteBatch(const std::vector<TReplyRecord>& batch, uint64_t dropped) {
  std::string text;
  text.reserve(batch.size() * 128);
  for (const TReplyRecord& record : batch) text += AccessLogLine(record);
  if (dropped > 0) {
    // The records were dropped after those of the batch were queued.
    const std::string note =
        std::to_string(dropped) +
        " access log lines dropped: the log could not keep up with the replies";
    text += "# " + note + "\n";
    Log(TLogLevel::Warning, note);
  }
  const int error = WriteText(text);
  if (error != 0 && !Failing) {
    Log(TLogLevel::Error, "the access log cannot be written (" + std::string(std::strerror(error)) +
                              "): its lines are lost until writing succeeds again");
  }
  Failing = error != 0;
}

int TAccessLog::WriteText(std::string_view text) {
  // Standard error may be shared with the daemon's own log through a pipe: each
  // write then stays within what a pipe takes whole, and ends at a line's end.
  const size_t most = ToStandardError ? PIPE_BUF : text.size();
  std::lock_guard guard(FileLock);
  while (!text.empty()) {
    size_t length = text.size();
    if (length > most) {
      const size_t lineEnd = text.rfind('\n', most - 1);
      length = lineEnd == std::string_view::npos ? most : lineEnd + 1;
    }
    const ssize_t written = write(File.Get(), text.data(), length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

}  // namespace zv
