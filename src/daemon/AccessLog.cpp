#include "daemon/AccessLog.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "daemon/DaemonLog.h"
#include "fs/FileDescriptor.h"
#include "fs/OperatorFile.h"
#include "platform/Process.h"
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

TFileDescriptor OpenTarget(const std::string& path) {
  if (path != "-") return OpenForAppending(path, 0640);
  TFileDescriptor file(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!file.Valid()) throw std::system_error(errno, std::generic_category(), "standard error");
  return file;
}

// Why a write failed, for the log and the gap's note.
std::string WriteErrorText(int error) {
  if (error == EAGAIN) return "its reader does not keep up";
  return std::strerror(error);
}

// The number of line ends in `text`.
uint64_t LineCount(std::string_view text) {
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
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

// What the writer thread uses: shared with it, so that a writer abandoned in a
// write still has it after the TAccessLog is gone.
struct TAccessLog::TShared {
  TShared(std::string path, size_t queueLimit) : Path(std::move(path)), QueueLimit(queueLimit) {
    UseFile(OpenTarget(Path));
  }

  // Writes to `file` from now on; the file written before closes.
  void UseFile(TFileDescriptor file) {
    File = std::move(file);
    struct stat facts {};
    ToPipe = Path == "-" || (fstat(File.Get(), &facts) == 0 && S_ISFIFO(facts.st_mode));
    LineOpen = false;
  }

  void WriteLoop(const std::stop_token& stop);
  void WriteBatch(const std::vector<TReplyRecord>& batch, uint64_t dropped);
  // What the file still owes a note of: records dropped, records lost.
  std::vector<std::string> OwedNotes() const;
  // The bytes of `text` written before an error, and the error (0: none).
  std::pair<size_t, int> WriteText(std::string_view text);
  // Cuts the last `bytes` off a regular file: a line a failed write began.
  // False when the file is no regular file or cannot be cut.
  bool CutBack(size_t bytes);
  void Note(TLogLevel level, const std::string& message) const {
    if (!Abandoned.load()) Log(level, message);
  }

  const std::string Path;
  const size_t QueueLimit;

  std::mutex QueueLock;
  std::condition_variable_any QueueChanged;
  std::vector<TReplyRecord> Queue;          // guarded by QueueLock
  uint64_t DroppedUnnoted = 0;              // guarded by QueueLock
  std::optional<TFileDescriptor> NextFile;  // guarded by QueueLock: Reopen's, for the writer
  std::atomic<uint64_t> Dropped{0};
  std::atomic<uint64_t> Lost{0};
  std::atomic<bool> Abandoned{false};
  std::binary_semaphore WriterEnded{0};

  // The writer thread's only, once it runs.
  TFileDescriptor File;
  // Writes to a pipe stay within what it takes whole, and end at a line's end.
  bool ToPipe = false;
  uint64_t LostOwed = 0;     // lost, and not yet noted in the file
  uint64_t DroppedOwed = 0;  // dropped, and not yet noted in the file
  std::string LostReason;
  bool LineOpen = false;  // the file ends inside a line that a failed write began
};

TAccessLog::TAccessLog(std::string path, size_t queueLimit)
    : Shared(std::make_shared<TShared>(std::move(path), queueLimit)),
      Writer([shared = Shared](const std::stop_token& stop) {
        shared->WriteLoop(stop);
        shared->WriterEnded.release();
      }) {
  // A FIFO's reader may leave; writing then must fail, not end the process.
  IgnoreBrokenPipeSignals();
}

TAccessLog::~TAccessLog() {
  Writer.request_stop();
  if (Shared->WriterEnded.try_acquire_for(kStopWait)) {
    Writer.join();
    return;
  }
  Shared->Abandoned = true;
  Writer.detach();
  Log(TLogLevel::Warning,
      "the access log's writer is stuck in a write and is left behind; the lines still queued "
      "are lost");
}

uint64_t TAccessLog::DroppedLines() const {
  return Shared->Dropped.load(std::memory_order_relaxed);
}

uint64_t TAccessLog::LostLines() const { return Shared->Lost.load(std::memory_order_relaxed); }

void TAccessLog::Add(const TReplyRecord& record) {
  TShared& shared = *Shared;
  bool wasEmpty = false;
  {
    std::lock_guard guard(shared.QueueLock);
    if (shared.Queue.size() >= shared.QueueLimit) {
      ++shared.DroppedUnnoted;
      shared.Dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    wasEmpty = shared.Queue.empty();
    shared.Queue.push_back(record);
  }
  // Only the first record wakes the writer; it takes the rest with it.
  if (wasEmpty) shared.QueueChanged.notify_one();
}

void TAccessLog::Reopen() {
  TShared& shared = *Shared;
  if (shared.Path == "-") return;
  try {
    TFileDescriptor fresh = OpenForAppending(shared.Path, 0640);
    {
      std::lock_guard guard(shared.QueueLock);
      shared.NextFile = std::move(fresh);
    }
    shared.QueueChanged.notify_one();
    Log(TLogLevel::Info, "access log reopened: " + PrintableText(shared.Path));
  } catch (const std::exception& error) {
    Log(TLogLevel::Error,
        "the access log cannot be reopened, it stays where it was: " + PrintableText(error.what()));
  }
}

void TAccessLog::TShared::WriteLoop(const std::stop_token& stop) {
  std::vector<TReplyRecord> batch;
  for (;;) {
    uint64_t dropped = 0;
    std::optional<TFileDescriptor> next;
    {
      std::unique_lock lock(QueueLock);
      const bool pending = QueueChanged.wait(lock, stop, [this] {
        return !Queue.empty() || DroppedUnnoted > 0 || NextFile.has_value();
      });
      // Once asked to stop, what is queued is still written.
      if (!pending) return;
      batch.swap(Queue);
      dropped = std::exchange(DroppedUnnoted, 0);
      next = std::exchange(NextFile, std::nullopt);
    }
    if (next) UseFile(std::move(*next));
    if (!batch.empty() || dropped > 0) WriteBatch(batch, dropped);
    batch.clear();
    // Lets the next records gather, so that a busy service costs one write per
    // pause instead of one wake-up and one write per reply.
    std::unique_lock lock(QueueLock);
    QueueChanged.wait_for(lock, stop, kBatchPause, [] { return false; });
  }
}

std::vector<std::string> TAccessLog::TShared::OwedNotes() const {
  std::vector<std::string> notes;
  if (LostOwed > 0) {
    notes.push_back(std::to_string(LostOwed) +
                    " access log lines lost: they could not be written (" + LostReason + ")");
  }
  if (DroppedOwed > 0) {
    notes.push_back(std::to_string(DroppedOwed) +
                    " access log lines dropped: the log could not keep up with the replies");
  }
  return notes;
}

void TAccessLog::TShared::WriteBatch(const std::vector<TReplyRecord>& batch, uint64_t dropped) {
  DroppedOwed += dropped;
  // A line a failed write left open is ended first, so that the next one is whole.
  std::string text = LineOpen ? "\n" : "";
  const std::vector<std::string> notes = OwedNotes();
  for (const std::string& note : notes) text += "# " + note + "\n";
  const size_t recordsAt = text.size();
  text.reserve(text.size() + batch.size() * 128);
  for (const TReplyRecord& record : batch) text += AccessLogLine(record);
  const auto [written, error] = WriteText(text);
  if (written >= recordsAt && !notes.empty()) {
    // The notes are in the file: the log says the same.
    for (const std::string& note : notes) Note(TLogLevel::Warning, note);
    LostOwed = DroppedOwed = 0;
  }
  if (error == 0) {
    LineOpen = false;
    return;
  }
  const uint64_t whole =
      written > recordsAt ? LineCount(std::string_view(text).substr(recordsAt, written - recordsAt))
                          : 0;
  const uint64_t lost = batch.size() - whole;
  if (LostOwed == 0) {
    Note(TLogLevel::Error, "the access log cannot be written (" + WriteErrorText(error) +
                               "): its lines are lost until writing succeeds again");
  }
  LostOwed += lost;
  Lost.fetch_add(lost, std::memory_order_relaxed);
  LostReason = WriteErrorText(error);
  if (written > 0) {
    const size_t lineEnd = text.rfind('\n', written - 1);
    const size_t cut = written - (lineEnd == std::string::npos ? 0 : lineEnd + 1);
    LineOpen = cut > 0 && !CutBack(cut);
  }
}

std::pair<size_t, int> TAccessLog::TShared::WriteText(std::string_view text) {
  const size_t most = ToPipe ? PIPE_BUF : text.size();
  size_t done = 0;
  while (done < text.size()) {
    size_t length = text.size() - done;
    if (length > most) {
      const size_t lineEnd = text.rfind('\n', done + most - 1);
      length = lineEnd == std::string_view::npos || lineEnd < done ? most : lineEnd + 1 - done;
    }
    const ssize_t written = write(File.Get(), text.data() + done, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<size_t>(written);
  }
  return {done, 0};
}

bool TAccessLog::TShared::CutBack(size_t bytes) {
  struct stat facts {};
  if (fstat(File.Get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
  if (static_cast<uint64_t>(facts.st_size) < bytes) return false;
  return ftruncate(File.Get(), facts.st_size - static_cast<off_t>(bytes)) == 0;
}

}  // namespace zv
