#pragma once

// zvud's access log: one line per reply of the update service, appended to a
// file (or written to standard error), reopened on request so that logrotate
// can move the file away.
//
// A line reads
//   2026-12-13T16:19:17.125+01:00 192.0.2.7 17 "程序\说明.txt" 1 11 0.050 whole
// time the reply ended (local time with its offset, milliseconds), client
// address, connection number, request (list, or the file name in UTF-8 within
// double quotes, control bytes, quotes and bytes that are not code page 936 as
// \xNN), reply code, bytes sent (header included), milliseconds the reply took,
// and "whole", or "cut" when the connection failed before the reply was whole.
//
// TAccessLog owns the file and one writer thread. The serving threads only queue
// the record under QueueLock (a short lock, never held across a write); the
// writer formats and writes batches, at most one every 50 ms, so a slow disk
// never stalls a reply and a busy service costs few writes. A
// queue that reaches its limit drops records, counted, and the writer notes the
// count in the log. FileLock guards the file, so that Reopen (the main thread,
// on SIGUSR1) can exchange it between two batches.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fs/FileDescriptor.h"
#include "service/ServiceActivity.h"

namespace zv {

// One line of the log, its LF included.
std::string AccessLogLine(const TReplyRecord& record);

class TAccessLog {
 public:
  // About 10 MB of records: seconds of the busiest service.
  static constexpr size_t kDefaultQueueLimit = 65536;

  // Opens `path` for appending (made with mode 0640 when missing); "-" writes to
  // standard error. Raises std::system_error when the file cannot be opened.
  explicit TAccessLog(std::string path, size_t queueLimit = kDefaultQueueLimit);
  // Writes what is queued, then ends the writer.
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  // Serving threads: queues the record, or drops it when the queue is full.
  void Add(const TReplyRecord& record);
  // Opens the path again and writes there from the next batch on; the file
  // open before is closed. Standard error stays as it is. Logs the outcome; a
  // failure keeps the file open before.
  void Reopen();
  // Records dropped since the start because the queue was full.
  uint64_t DroppedLines() const { return Dropped.load(std::memory_order_relaxed); }

 private:
  void WriteLoop(const std::stop_token& stop);
  void WriteBatch(const std::vector<TReplyRecord>& batch, uint64_t dropped);
  // 0 once all of `text` is written, else the system's error code.
  int WriteText(std::string_view text);

  const std::string Path;
  const size_t QueueLimit;
  const bool ToStandardError;

  std::mutex QueueLock;
  std::condition_variable_any QueueChanged;
  std::vector<TReplyRecord> Queue;  // guarded by QueueLock
  uint64_t DroppedUnnoted = 0;      // guarded by QueueLock
  std::atomic<uint64_t> Dropped{0};

  std::mutex FileLock;
  TFileDescriptor File;  // guarded by FileLock
  bool Failing = false;  // the last write failed; the writer thread's only

  std::jthread Writer;  // last: it starts once the rest exists
};

}  // namespace zv
