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
// the record under the queue's lock (a short lock, never held across a write);
// the writer formats and writes batches, at most one every 50 ms, so a slow disk
// never stalls a reply and a busy service costs few writes.
//
// Nothing here waits for a reader or a disk. A queue that reaches its limit
// drops records; a write that fails (a full disk, a FIFO nobody reads) loses
// its batch. Either way whole lines are written or none: a line cut by an error
// is cut back out of a regular file, or ended by the next write elsewhere. The
// writer counts what was dropped or lost in a "# " line of the log and in
// zvud's own log once writing succeeds again.
//
// Reopen (the main thread, on SIGUSR1) opens the new file and hands it to the
// writer under the queue's lock; the writer alone uses and closes files. The
// destructor gives the writer kStopWait to write what is queued; a writer stuck
// in a write (standard error into a pipe nobody reads) is abandoned, not waited
// for, so that zvud still ends. What it uses lives as long as it does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "service/ServiceActivity.h"

namespace zv {

// One line of the log, its LF included.
std::string AccessLogLine(const TReplyRecord& record);

class TAccessLog {
 public:
  // About 10 MB of records: seconds of the busiest service.
  static constexpr size_t kDefaultQueueLimit = 65536;
  // How long the destructor waits for the writer to write what is queued.
  static constexpr std::chrono::milliseconds kStopWait{400};

  // Opens `path` for appending without waiting (see OpenForAppending: a regular
  // file, made with mode 0640 when missing, a FIFO or a character device); "-"
  // writes to standard error. Raises std::exception when it cannot be opened.
  explicit TAccessLog(std::string path, size_t queueLimit = kDefaultQueueLimit);
  // Writes what is queued, then ends the writer, or abandons it after kStopWait.
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  // Serving threads: queues the record, or drops it when the queue is full.
  void Add(const TReplyRecord& record);
  // Opens the path again; the writer writes there from its next batch on and
  // closes the file open before. Standard error stays as it is. Logs the
  // outcome; a failure keeps the file open before. Never waits for the writer.
  void Reopen();
  // Records dropped since the start because the queue was full.
  uint64_t DroppedLines() const;
  // Records lost since the start because their write failed.
  uint64_t LostLines() const;

 private:
  struct TShared;
  std::shared_ptr<TShared> Shared;
  std::jthread Writer;  // last: it starts once the rest exists
};

}  // namespace zv
