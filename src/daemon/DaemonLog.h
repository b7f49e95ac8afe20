#pragma once

// zvud's log: one line per event on standard error, with a timestamp and a level,
// so that a terminal or the journal keeps them. When standard error is the
// journal's stream (systemd names it in JOURNAL_STREAM), each line starts with
// its syslog priority instead of the timestamp, which the journal adds itself,
// so that `journalctl -p err` finds the errors. Thread-safe: a line is written
// with a single call.
//
// A line waits a moment at most for standard error to take it, and is dropped
// after that: a reader that stopped reading (a pager, a stalled collector) must
// not hold up the thread that logs, least of all the one that takes SIGTERM.
// Once a line was dropped, the next ones do not wait until one goes through.

#include <string>
#include <string_view>

namespace zv {

enum class TLogLevel { Info, Warning, Error };

void Log(TLogLevel level, std::string_view message);

// Whether `fd` is the stream that `journalStream` ("<device>:<inode>", as in
// JOURNAL_STREAM) names.
bool IsJournalStream(const char* journalStream, int fd);

}  // namespace zv
